;; A bytecode interpreter as C compilers lower a computed-goto loop: the loop's header loads the next opcode,
;; looks its case up in a table in memory and branches through a `br_table`; every handler jumps back to the
;; header. The handlers call the host (`tick` advances the epoch on an odd argument, so the header's next epoch
;; check calls the callback, which stops the run the third time), store to memory, keep more values than there
;; are registers, and jump back unconditionally or conditionally; one sends the dispatch's own load out of
;; bounds. `scaled` makes addresses the same way. `words`, `bytes`, `signed`, `masked` and `single` are
;; interpreters whose selector is the loaded value itself (a word, a byte, a sign-extended byte, a word masked
;; to 0-7, a word for a table of only its default), which they walk until a 3; selectors just past the
;; targets, far past them and negative take the default.
(module
  (import "host" "tick" (func $tick (param i32) (result i32)))
  (memory (export "memory") 1)
  (global $g (export "g") (mut i32) (i32.const 0))
  ;; The program (opcodes from 0): 0 0 1 3 2 0 1 7 3 5 0 2 4 6; opcode 7 has no case (the `br_table`'s default).
  (data (i32.const 0) "\00\00\01\03\02\00\01\07\03\05\00\02\04\06")
  ;; Each opcode's case, as a table of words at 256 (the case numbers are off by one, as C compilers store
  ;; block addresses).
  (data (i32.const 256) "\01\00\00\00\02\00\00\00\03\00\00\00\04\00\00\00\05\00\00\00\06\00\00\00\07\00\00\00\63\00\00\00")
  (func (export "run") (param $n i32) (param $bad i32) (result i32)
    (local $pc i32) (local $op i32) (local $prev i32) (local $k i32)
    (local $a0 i32) (local $a1 i32) (local $a2 i32) (local $a3 i32) (local $a4 i32) (local $a5 i32)
    (local $b0 i64) (local $b1 i64) (local $b2 i64) (local $b3 i64)
    (loop $next
      (local.set $prev (local.get $op))
      (block $halt
      (block $h6
      (block $h5
      (block $h4
      (block $h3
      (block $h2
      (block $h1
      (block $h0
        (br_table $h0 $h1 $h2 $h3 $h4 $h5 $h6 $halt
          (i32.add
            (i32.load
              (i32.add (i32.shl (local.tee $op (i32.load8_u (local.get $pc))) (i32.const 2)) (i32.const 256)))
            (i32.const -1))))
      ;; 0: mix into the first set of values
      (local.set $a0 (i32.add (i32.mul (local.get $a0) (i32.const 31)) (local.get $k)))
      (local.set $a1 (i32.xor (local.get $a1) (local.get $a0)))
      (local.set $a2 (i32.add (local.get $a2) (i32.rotl (local.get $a1) (i32.const 3))))
      (local.set $b0 (i64.add (local.get $b0) (i64.extend_i32_u (local.get $a2))))
      (local.set $k (i32.add (local.get $k) (i32.const 1)))
      (local.set $pc (i32.add (local.get $pc) (i32.const 1)))
      (br $next))
      ;; 1: mix into the second set
      (local.set $a3 (i32.xor (local.get $a3) (local.get $pc)))
      (local.set $a4 (i32.add (local.get $a4) (i32.mul (local.get $a3) (local.get $prev))))
      (local.set $a5 (i32.sub (local.get $a5) (local.get $a4)))
      (local.set $b1 (i64.xor (local.get $b1) (i64.shl (i64.extend_i32_u (local.get $a5)) (i64.const 7))))
      (local.set $pc (i32.add (local.get $pc) (i32.const 1)))
      (br $next))
      ;; 2: the host
      (local.set $a0 (i32.add (local.get $a0)
        (call $tick (i32.and (i32.add (local.get $a1) (local.get $k)) (i32.const 7)))))
      (local.set $b2 (i64.add (local.get $b2) (i64.extend_i32_u (local.get $a0))))
      (local.set $pc (i32.add (local.get $pc) (i32.const 1)))
      (br $next))
      ;; 3: a store
      (i32.store offset=512 (i32.shl (i32.and (local.get $k) (i32.const 15)) (i32.const 2))
        (i32.add (local.get $a2) (local.get $a5)))
      (local.set $b3 (i64.sub (local.get $b3) (local.get $b1)))
      (local.set $pc (i32.add (local.get $pc) (i32.const 1)))
      (br $next))
      ;; 4: round the program again while rounds are left (a conditional jump back)
      (local.set $pc (i32.add (local.get $pc) (i32.const 1)))
      (local.set $n (i32.sub (local.get $n) (i32.const 1)))
      (local.set $pc (select (i32.const 0) (local.get $pc) (local.get $n)))
      (br_if $next (local.get $n))
      (local.set $a3 (i32.add (local.get $a3) (i32.const 1)))
      (br $next))
      ;; 5: a jump to `bad` when it is not 0, so that the next dispatch reads there
      (local.set $pc (select (local.get $bad) (i32.add (local.get $pc) (i32.const 1)) (local.get $bad)))
      (br $next))
      ;; 6: the end
      (return (i32.add
        (i32.add (i32.xor (local.get $a0) (local.get $a1)) (i32.xor (local.get $a2) (local.get $a3)))
        (i32.add (i32.add (local.get $a4) (local.get $a5))
          (i32.wrap_i64 (i64.add (i64.add (local.get $b0) (local.get $b1))
                                 (i64.add (local.get $b2) (i64.rotl (local.get $b3) (i64.const 9)))))))))
    ;; opcode 7 (the default): skip it
    (local.set $pc (i32.add (local.get $pc) (i32.const 1)))
    (br $next))
    (unreachable))
;; Selectors for the interpreters below: words at 1024 (0 1 4 2 -1 0x80000000 1 5 7 3), bytes at 1536
  ;; (0 1 4 255 2 5 128 1 3).
  (data (i32.const 1024) "\00\00\00\00\01\00\00\00\04\00\00\00\02\00\00\00\ff\ff\ff\ff\00\00\00\80\01\00\00\00\05\00\00\00\07\00\00\00\03\00\00\00")
  (data (i32.const 1536) "\00\01\04\ff\02\05\80\01\03")
  (func (export "words") (param $pc i32) (result i32)
    (local $acc i32)
    (block $end
    (loop $next
      (block $d
      (block $h2
      (block $h1
      (block $h0
        (br_table $h0 $h1 $h2 $end $d (i32.load (local.get $pc))))
      (local.set $acc (i32.add (i32.mul (local.get $acc) (i32.const 3)) (i32.const 1)))
      (local.set $pc (i32.add (local.get $pc) (i32.const 4)))
      (br $next))
      (local.set $acc (i32.add (i32.mul (local.get $acc) (i32.const 5)) (i32.const 2)))
      (local.set $pc (i32.add (local.get $pc) (i32.const 4)))
      (br $next))
      (local.set $acc (i32.xor (local.get $acc) (i32.const 0x55)))
      (local.set $pc (i32.add (local.get $pc) (i32.const 4)))
      (br $next))
      (local.set $acc (i32.add (local.get $acc) (i32.const 1000)))
      (local.set $pc (i32.add (local.get $pc) (i32.const 4)))
      (br $next)))
    (local.get $acc))
  (func (export "bytes") (param $pc i32) (result i32)
    (local $acc i32)
    (block $end
    (loop $next
      (block $d
      (block $h2
      (block $h1
      (block $h0
        (br_table $h0 $h1 $h2 $end $d (i32.load8_u (local.get $pc))))
      (local.set $acc (i32.add (i32.mul (local.get $acc) (i32.const 3)) (i32.const 1)))
      (local.set $pc (i32.add (local.get $pc) (i32.const 1)))
      (br $next))
      (local.set $acc (i32.add (i32.mul (local.get $acc) (i32.const 5)) (i32.const 2)))
      (local.set $pc (i32.add (local.get $pc) (i32.const 1)))
      (br $next))
      (local.set $acc (i32.xor (local.get $acc) (i32.const 0x55)))
      (local.set $pc (i32.add (local.get $pc) (i32.const 1)))
      (br $next))
      (local.set $acc (i32.add (local.get $acc) (i32.const 1000)))
      (local.set $pc (i32.add (local.get $pc) (i32.const 1)))
      (br $next)))
    (local.get $acc))
  (func (export "signed") (param $pc i32) (result i32)
    (local $acc i32)
    (block $end
    (loop $next
      (block $d
      (block $h2
      (block $h1
      (block $h0
        (br_table $h0 $h1 $h2 $end $d (i32.load8_s (local.get $pc))))
      (local.set $acc (i32.add (i32.mul (local.get $acc) (i32.const 3)) (i32.const 1)))
      (local.set $pc (i32.add (local.get $pc) (i32.const 1)))
      (br $next))
      (local.set $acc (i32.add (i32.mul (local.get $acc) (i32.const 5)) (i32.const 2)))
      (local.set $pc (i32.add (local.get $pc) (i32.const 1)))
      (br $next))
      (local.set $acc (i32.xor (local.get $acc) (i32.const 0x55)))
      (local.set $pc (i32.add (local.get $pc) (i32.const 1)))
      (br $next))
      (local.set $acc (i32.add (local.get $acc) (i32.const 1000)))
      (local.set $pc (i32.add (local.get $pc) (i32.const 1)))
      (br $next)))
    (local.get $acc))
  (func (export "masked") (param $pc i32) (result i32)
    (local $acc i32)
    (block $end
    (loop $next
      (block $d
      (block $h2
      (block $h1
      (block $h0
        (br_table $h0 $h1 $h2 $end $d (i32.and (i32.load (local.get $pc)) (i32.const 7))))
      (local.set $acc (i32.add (i32.mul (local.get $acc) (i32.const 3)) (i32.const 1)))
      (local.set $pc (i32.add (local.get $pc) (i32.const 4)))
      (br $next))
      (local.set $acc (i32.add (i32.mul (local.get $acc) (i32.const 5)) (i32.const 2)))
      (local.set $pc (i32.add (local.get $pc) (i32.const 4)))
      (br $next))
      (local.set $acc (i32.xor (local.get $acc) (i32.const 0x55)))
      (local.set $pc (i32.add (local.get $pc) (i32.const 4)))
      (br $next))
      (local.set $acc (i32.add (local.get $acc) (i32.const 1000)))
      (local.set $pc (i32.add (local.get $pc) (i32.const 4)))
      (br $next)))
    (local.get $acc))
  (func (export "single") (param $pc i32) (param $stop i32) (result i32)
    (local $acc i32)
    (loop $next
      (block $d
        (br_table $d (i32.load (local.get $pc))))
      (local.set $acc (i32.add (i32.mul (local.get $acc) (i32.const 7)) (local.get $pc)))
      (local.set $pc (i32.add (local.get $pc) (i32.const 4)))
      (br_if $next (i32.lt_u (local.get $pc) (local.get $stop))))
    (local.get $acc))
;; Selectors less a constant, as C compilers number the cases from 1 or 2: a word less 2 (the words at 1088: 0 1
  ;; 2 3 4 6 7 -1 0x80000001 -2 2 5) and a byte less 3 (the bytes at 1600: 0 1 2 3 4 5 7 255 128 3 6). Values below the constant, just past the targets and far past them take the default.
  (data (i32.const 1088) "\00\00\00\00\01\00\00\00\02\00\00\00\03\00\00\00\04\00\00\00\06\00\00\00\07\00\00\00\ff\ff\ff\ff\01\00\00\80\fe\ff\ff\ff\02\00\00\00\05\00\00\00")
  (data (i32.const 1600) "\00\01\02\03\04\05\07\ff\80\03\06")
  (func (export "biased") (param $pc i32) (result i32)
    (local $acc i32)
    (block $end
    (loop $next
      (block $d
      (block $h2
      (block $h1
      (block $h0
        (br_table $h0 $h1 $h2 $end $d (i32.add (i32.load (local.get $pc)) (i32.const -2))))
      (local.set $acc (i32.add (i32.mul (local.get $acc) (i32.const 3)) (i32.const 1)))
      (local.set $pc (i32.add (local.get $pc) (i32.const 4)))
      (br $next))
      (local.set $acc (i32.add (i32.mul (local.get $acc) (i32.const 5)) (i32.const 2)))
      (local.set $pc (i32.add (local.get $pc) (i32.const 4)))
      (br $next))
      (local.set $acc (i32.xor (local.get $acc) (i32.const 0x55)))
      (local.set $pc (i32.add (local.get $pc) (i32.const 4)))
      (br $next))
      (local.set $acc (i32.add (local.get $acc) (i32.const 1000)))
      (local.set $pc (i32.add (local.get $pc) (i32.const 4)))
      (br $next)))
    (local.get $acc))
  (func (export "biased_bytes") (param $pc i32) (result i32)
    (local $acc i32) (local $op i32)
    (block $end
    (loop $next
      (block $d
      (block $h2
      (block $h1
      (block $h0
        (local.set $op (i32.load8_u (local.get $pc)))
        (br_table $h0 $h1 $h2 $end $d (i32.add (i32.load8_u (local.get $pc)) (i32.const -3))))
      (local.set $acc (i32.add (i32.mul (local.get $acc) (i32.const 3)) (local.get $op)))
      (local.set $pc (i32.add (local.get $pc) (i32.const 1)))
      (br $next))
      (local.set $acc (i32.add (i32.mul (local.get $acc) (i32.const 5)) (i32.const 2)))
      (local.set $pc (i32.add (local.get $pc) (i32.const 1)))
      (br $next))
      (local.set $acc (i32.xor (local.get $acc) (i32.const 0x55)))
      (local.set $pc (i32.add (local.get $pc) (i32.const 1)))
      (br $next))
      (local.set $acc (i32.add (i32.add (local.get $acc) (i32.const 1000)) (local.get $op)))
      (local.set $pc (i32.add (local.get $pc) (i32.const 1)))
      (br $next)))
    (local.get $acc))
  ;; Loads from a constant plus a shifted index whose largest value is known (a loaded byte, kept in a local
  ;; or not): scaled by 4, 2 and 8, with offsets, from the byte at x (the bytes at 1536).
  (func (export "indexed") (param $x i32) (result i32)
    (local $b i32)
    (i32.add
      (i32.add
        (i32.load offset=4 (i32.add (i32.shl (local.tee $b (i32.load8_u (local.get $x))) (i32.const 2))
                                    (i32.const 1024)))
        (i32.load16_u offset=2 (i32.add (i32.shl (local.get $b) (i32.const 1)) (i32.const 1088))))
      (i32.wrap_i64 (i64.rotl (i64.load (i32.add (i32.const 1020) (i32.shl (local.get $b) (i32.const 3))))
                              (i64.const 17)))))
  ;; A local that held a byte, then something larger: written again in straight-line code, or coming into a
  ;; join from a branch that jumped past the byte's write. x4 wraps at 32 bits (0x40000000 reads at 1024).
  (func (export "rebound") (param $x i32) (param $big i32) (param $k i32) (result i32)
    (local $b i32)
    (local.set $b (local.get $big))
    (block $j
      (br_if $j (local.get $k))
      (local.set $b (i32.load8_u (local.get $x))))
    (i32.load (i32.add (i32.shl (local.get $b) (i32.const 2)) (i32.const 1024)))
    (local.set $b (i32.load8_u (local.get $x)))
    (local.set $b (i32.add (local.get $b) (local.get $big)))
    (i32.xor (i32.load (i32.add (i32.shl (local.get $b) (i32.const 2)) (i32.const 1024)))))
  ;; A byte x4 plus -256: within the memory only where the sum wraps around (128 reads at 256).
  (func (export "wrapped") (param $x i32) (result i32)
    (i32.load (i32.add (i32.shl (i32.load8_u (local.get $x)) (i32.const 2)) (i32.const -256))))
  ;; An offset that takes a byte's address past the memory, and one past the reach of a displacement (with the
  ;; constant, 2^32 + 8: kept to 32 bits it would read at 8 + x4).
  (func (export "near_end") (param $x i32) (result i32)
    (i32.load offset=8 (i32.add (i32.shl (i32.load8_u (local.get $x)) (i32.const 2)) (i32.const 64992))))
  (func (export "far_offset") (param $x i32) (result i32)
    (i32.load offset=0xfffff008 (i32.add (i32.shl (i32.load8_u (local.get $x)) (i32.const 2)) (i32.const 0x1000))))
  ;; A constant plus a shifted value, as the dispatch's table address is made: the sum wraps at 32 bits, and
  ;; as an address it reads within the memory or traps past its end (x = 1 reads at 65536).
  (func (export "scaled") (param $x i32) (result i32)
    (i32.xor
      (i32.xor (i32.add (i32.const -8) (i32.shl (local.get $x) (i32.const 3)))
               (i32.add (i32.shl (local.get $x) (i32.const 1)) (i32.const 0x7ffffff0)))
      (i32.load (i32.add (i32.const 65532) (i32.shl (local.get $x) (i32.const 2)))))))
