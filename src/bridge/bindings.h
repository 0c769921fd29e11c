// The table of the App's operations that the page may call, by name.
// Thread-safety: MakeBindings may be called from any thread; the table it
// answers is a plain value.
#pragma once

#include <map>
#include <string>

#include "bridge/typed_handler.h"

namespace velmorin {

class App;

using BindingTable = std::map<std::string, bridge::Handler<App>>;

// Every bound operation of the App, keyed by the name the page calls.
BindingTable MakeBindings();

}  // namespace velmorin
