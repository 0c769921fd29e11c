#include "base/keep_awake.h"

namespace velmorin {

void RequestKeepAwake(bool /*on*/) {}

}  // namespace velmorin
