/*
 * Defines only the defaulted out-of-line destructor of WinmergeProjector.
 */
#include "projectors/winmerge.h"

namespace tavllm::projectors {

WinmergeProjector::~WinmergeProjector() = default;

}  // namespace tavllm::projectors
