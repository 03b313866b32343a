// A switch-heavy bytecode interpreter running a small counting program.
enum { PUSH, ADD, SUB, MUL, DUP, SWAP, JNZ, POP, HALT, XOR };

// Operands sit inline after their opcode, so a jump target is an index into this array: 2 is the
// PUSH just after the counter's two cells. A pass runs eight instructions, which makes 1 + 8 *
// 3000000 + 1 = 24000002 steps in all.
static const int program[] = {
    PUSH, 3000000, // counter
    // loop:
    PUSH, 0, DUP, XOR, POP,   // busy work
    PUSH, 1, SUB,             // counter - 1
    DUP, JNZ, 2,              // back to loop while non-zero
    HALT,
};

unsigned run(void) {
    int stack[64];
    int sp = 0, pc = 0;
    unsigned steps = 0;
    for (;;) {
        ++steps;
        switch (program[pc++]) {
            case PUSH: stack[sp++] = program[pc++]; break;
            case ADD: sp--; stack[sp - 1] += stack[sp]; break;
            case SUB: sp--; stack[sp - 1] -= stack[sp]; break;
            case MUL: sp--; stack[sp - 1] *= stack[sp]; break;
            case XOR: sp--; stack[sp - 1] ^= stack[sp]; break;
            case DUP: stack[sp] = stack[sp - 1]; sp++; break;
            case SWAP: { int t = stack[sp - 1]; stack[sp - 1] = stack[sp - 2]; stack[sp - 2] = t; break; }
            case POP: sp--; break;
            // The operand is fetched before the test, so a jump not taken still moves past it to
            // the next opcode.
            case JNZ: { int target = program[pc++]; if (stack[--sp]) pc = target; break; }
            case HALT: return steps + (unsigned)stack[0];
            default: return 0;
        }
        if (sp < 1) sp = 1;
        if (sp > 60) sp = 60;
    }
}
