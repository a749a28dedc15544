// Chat templates and penalty tokens, with the pointers the SDK receives.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/fake_sdk/fake_sdk.h"
#include "tav_npu_bind/llmsdk.h"
#include "tav_npu_bind/messages.h"

namespace tavllm::npu_bind {
namespace {

using testing::FakeSdk;
using Texts = std::vector<std::optional<std::string>>;

// Tests LLMSDK's chat-template, Jinja-template and penalty-token calls against a FakeSdk, which
// records the texts, token arrays and counts each SDK entry point receives. The fixture
// initialises the object and then clears the recorded calls, so each test sees only its own calls.
// The tests fix the conversion rules: which texts become null pointers, how JSON numbers become
// int32 ids, and which arguments are refused before any SDK call, including the order of type
// checks and the initialisation check.
class LlmsdkTemplates : public ::testing::Test {
 protected:
  void SetUp() override {
    sdk.init("/m");
    fake.clear_calls();
  }
  FakeSdk fake;
  LLMSDK sdk;
};

TEST_F(LlmsdkTemplates, TextsBecomeNullOnlyWhenEmpty) {
  const std::string nul(1, '\0');
  // An empty system text is passed as null, while prefix and postfix pass through.
  sdk.set_chat_template("", "pre", "post");
  // A string holding one NUL is not empty, so it is passed as a non-null text that reads as zero
  // length.
  sdk.set_chat_template(nul, nul, nul);
  // The text is passed as a C string, so "a\0b" reaches the SDK as "a".
  sdk.set_chat_template(std::nullopt, std::string("a\0b", 3), "é");  // cut at the NUL
  sdk.set_chat_template_jinja("{{ x }}");
  // An empty eos text becomes null, as do the bos and eos that the single-argument call leaves
  // out.
  sdk.set_chat_template_jinja(std::nullopt, "<s>", "");
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].texts, (Texts{std::nullopt, "pre", "post"}));
  EXPECT_EQ(calls[1].texts, (Texts{"", "", ""}));  // non-null, zero length
  EXPECT_EQ(calls[2].texts, (Texts{std::nullopt, "a", "é"}));
  EXPECT_EQ(calls[3].function, "set_chat_template_jinja");
  EXPECT_EQ(calls[3].texts, (Texts{"{{ x }}", std::nullopt, std::nullopt}));
  EXPECT_EQ(calls[4].texts, (Texts{std::nullopt, "<s>", std::nullopt}));
  fake.template_status = TAV_LLM_Status_Failed;
  // The SDK's failure status is mapped to RetStatus::FAILED rather than thrown.
  EXPECT_EQ(sdk.set_chat_template("s", "p", "q"), RetStatus::FAILED);
}

TEST_F(LlmsdkTemplates, GetJinja) {
  fake.jinja_template = "{% for m in messages %}é{% endfor %}";
  EXPECT_EQ(sdk.get_chat_template_jinja(), "{% for m in messages %}é{% endfor %}");
  fake.jinja_template = "";
  // An empty template stays an empty string, unlike the setters, which turn empty into null.
  EXPECT_EQ(sdk.get_chat_template_jinja(), "");
  fake.jinja_template.reset();  // success, pointer left null
  // nullopt means no template: a null pointer with success, a failure status, or an object that
  // was never initialised.
  EXPECT_EQ(sdk.get_chat_template_jinja(), std::nullopt);
  fake.jinja_template = "t";
  fake.jinja_status = TAV_LLM_Status_Failed;
  EXPECT_EQ(sdk.get_chat_template_jinja(), std::nullopt);
  fake.jinja_status = TAV_LLM_Status_Success;
  fake.jinja_template = "bad \xc3";
  // A template that is not valid UTF-8 raises DecodingError instead of returning nullopt.
  EXPECT_THROW(sdk.get_chat_template_jinja(), DecodingError);
  LLMSDK fresh;
  fake.clear_calls();
  EXPECT_EQ(fresh.get_chat_template_jinja(), std::nullopt);
  // The uninitialised object answers nullopt without calling the SDK.
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(LlmsdkTemplates, PenaltyTokens) {
  // An empty array is passed as a null pointer with count 0, as calls[0] and calls[1] show.
  EXPECT_EQ(sdk.set_penalty_tokens(Json::array()), RetStatus::SUCCESS);
  sdk.append_penalty_tokens(Json::array());
  sdk.set_penalty_tokens(parse_json("[1, 2, 3]"));
  // Floats are cut toward zero (2.9 to 2, -2.9 to -2), and the int32 extremes are kept.
  sdk.append_penalty_tokens(parse_json("[2.9, -2.9, 2147483647, -2147483648]"));
  sdk.clear_penalty_tokens();
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 5u);
  for (int i : {0, 1}) {
    EXPECT_TRUE(calls[i].tokens_null);
    EXPECT_EQ(calls[i].count, 0u);
  }
  EXPECT_EQ(calls[1].function, "append_penalty_tokens");
  EXPECT_EQ(calls[2].tokens, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(calls[2].count, 3u);
  EXPECT_EQ(calls[3].tokens, (std::vector<int32_t>{2, -2, 2147483647, -2147483648}));
  EXPECT_EQ(calls[4].function, "clear_penalty_tokens");
}

TEST_F(LlmsdkTemplates, BadPenaltyTokensNeverReachTheSdk) {
  const struct {
    const char* tokens;
    const char* kind;  // "overflow", "type", "value"
  } cases[] = {
      {"[1, 2147483648]", "overflow"}, {"[-2147483649]", "overflow"}, {"[1e300]", "overflow"},
      {"[1, \"2\"]", "type"},          {"[null]", "type"},            {"[true]", "type"},
      {"{\"a\": 1}", "type"},          {"null", "type"},              {"\"123\"", "type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tokens);
    for (bool append : {false, true}) {
      const Json tokens = parse_json(c.tokens);
      // Each case is tried with both set and append, which share the same checks.
      const auto call = [&] { append ? sdk.append_penalty_tokens(tokens) : sdk.set_penalty_tokens(tokens); };
      if (std::string(c.kind) == "overflow") {
        EXPECT_THROW(call(), OverflowError);
      } else {
        EXPECT_THROW(call(), TypeError);
      }
    }
  }
  // No refused list reached the SDK.
  EXPECT_TRUE(fake.calls().empty());
  try {
    sdk.set_penalty_tokens(Json("x"));
  } catch (const TypeError& e) {
    // The type error names the parameter 'tokens'.
    EXPECT_NE(std::string(e.what()).find("'tokens'"), std::string::npos) << e.what();
  }
}

TEST(LlmsdkTemplatesWithoutContext, TypeChecksComeFirst) {
  FakeSdk fake;
  LLMSDK sdk;
  // On an uninitialised object a null token list fails the type check first, before the state
  // check.
  EXPECT_THROW(sdk.set_penalty_tokens(Json(nullptr)), TypeError);
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { sdk.set_chat_template("a", "b", "c"); }, [&] { sdk.set_chat_template_jinja("j"); },
           [&] { sdk.set_penalty_tokens(Json::array()); }, [&] { sdk.append_penalty_tokens(parse_json("[1]")); },
           [&] { sdk.clear_penalty_tokens(); }}) {
    // Each well-typed call on the uninitialised object fails with the not-initialised message.
    try {
      call();
      ADD_FAILURE() << "no failure";
    } catch (const RuntimeStateError& e) {
      EXPECT_STREQ(e.what(), messages::kNotInitialized);
    }
  }
  // None of these calls reached the SDK.
  EXPECT_TRUE(fake.calls().empty());
}

}  // namespace
}  // namespace tavllm::npu_bind
