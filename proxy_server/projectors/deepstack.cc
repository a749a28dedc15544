/*
 * Defines only the defaulted out-of-line destructor of DeepstackProjector.
 */
#include "projectors/deepstack.h"

namespace tavllm::projectors {

DeepstackProjector::~DeepstackProjector() = default;

}  // namespace tavllm::projectors
