#include "base/keep_awake.h"

namespace velmorin {

void RequestKeepAwake(bool /*on*/) {}

void SetExecutionStateSetterForTest(ExecutionStateSetter /*setter*/) {}

}  // namespace velmorin
