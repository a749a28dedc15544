/*
 * Keeps the per-thread level count and the failure path; too_deep takes back the constructor's
 * addition, since a constructor that throws never runs its destructor.
 */
#include "promptcraft/jinja/depth.h"

#include "promptcraft/jinja/errors.h"

namespace tavllm::jinja {

constinit thread_local uint32_t RenderDepth::used_ = 0;

void RenderDepth::too_deep(uint32_t levels) {
  used_ -= levels;
  exceeded();
}

void RenderDepth::exceeded() { throw TemplateRuntimeError("maximum recursion depth exceeded"); }

}  // namespace tavllm::jinja
