// tovrin-plugin-runner: hosts one WebAssembly plugin at a time for its parent, over frames on stdin and
// stdout.
#include <cstdlib>

#include "large_pages.h"
#include "platform/arguments.h"
#include "platform/standard_streams.h"
#include "runner.h"
#include "runtime_backend.h"

namespace runner {

int runner_main(int argc, char** argv) {
    // The frames are binary, and a parent that closed its end must not kill the runner: failed writes are
    // ignored instead.
    platform::prepare_binary_standard_streams();
    return serve_parent(platform::program_arguments(argc, argv), make_component_engine);
}

}  // namespace runner

int main(int argc, char** argv) {
    // A warm start grows the heap by a few megabytes (tens for the largest components); the rest of the
    // area stays untouched and costs nothing.
    runner::use_large_heap_pages(std::size_t{256} << 20);
    int status = runner::runner_main(argc, argv);
    // The stdin reader and the epoch ticker are never joined; end the process around them.
    std::_Exit(status);
}
