// The one function the component runtime's adapter provides: the engine the runner starts with (component
// model, fuel consumption and epoch interruption on, code run on `tier`). Its implementation lives in runtime_backend.cpp beside
// this header, written over wasm/ once that runtime can compile, link and run components.
#pragma once

#include <memory>

#include "runtime.h"

namespace runner {

platform::Result<std::shared_ptr<ComponentEngine>> make_component_engine(Tier tier);

}  // namespace runner
