/*
 * Copies the command-line arguments after argv[0]; without arguments the result is empty.
 */
#include "platform/arguments.h"

namespace platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

}  // namespace platform
