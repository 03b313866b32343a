// The program's icon group, embedded from desktop/icons/icon.ico when the program is built.
#include <cstdint>
#include <span>

#include "desktop_config/generated_context.h"

extern "C" const std::uint8_t tovrin_program_icon[];
extern "C" const std::uint8_t tovrin_program_icon_end[];

asm(".section .rodata\n"
    ".balign 16\n"
    "tovrin_program_icon:\n"
    ".incbin \"" TOVRIN_PROGRAM_ICON "\"\n"
    "tovrin_program_icon_end:\n"
    ".previous\n");

namespace desktop::config {

std::span<const std::uint8_t> program_icon_group() {
    return {tovrin_program_icon, static_cast<std::size_t>(tovrin_program_icon_end - tovrin_program_icon)};
}

}  // namespace desktop::config
