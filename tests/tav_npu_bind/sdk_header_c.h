/* The C side of the SDK header check (sdk_header_c.c). */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  int normal;
  int finish;
  int other;
} SdkHeaderCTally;

/* Runs the mock with a callback written in C; 0 when init and run succeed. */
int sdk_header_c_run(SdkHeaderCTally* tally);

#ifdef __cplusplus
}
#endif
