// tovrin-plugin-runner: hosts one WebAssembly plugin at a time for its parent, over frames on stdin and
// stdout.
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "runner.h"
#include "runtime_backend.h"

namespace runner {

int runner_main(int argc, char** argv) {
    // A parent that closed its end must not kill the runner: failed writes are ignored instead.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    return serve_parent(args, make_component_engine);
}

}  // namespace runner

int main(int argc, char** argv) {
    int status = runner::runner_main(argc, argv);
    // The stdin reader and the epoch ticker are never joined; end the process around them.
    std::_Exit(status);
}
