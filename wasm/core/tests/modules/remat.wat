;; A bytecode interpreter shaped as C compilers make QuickJS's: the loop's header writes a value tag's 64-bit
;; constant into a local (`$ret`, "undefined") before dispatching through a `br_table`, and the handlers read
;; it before writing it (storing it, taking its tag out by a shift and a wrap, or-ing a host call's result into
;; it), write it with a loaded word or another constant, and join one shared tail that pushes `$ret`: reached
;; straight from the table (opcode 5), by a jump with the header's constant (opcode 2), conditionally with it
;; (opcode 3), and with values of their own (opcodes 1, 3, 4). Two other locals hold the same constant on one
;; way into the tail and different ones on the other (`$k`), or the same constant on every way in (`$same`).
;; Two programs of 32 opcodes, at 0 and at 32 (`$start` & 32 chooses), run `$n` steps from `$start`; the first
;; one's last opcode is past the table's targets and leaves the loop, the second one has no such opcode. Everything goes into `$acc` (returned) and the pushed words (in memory), so a stale or wrong `$ret`,
;; `$k` or `$same` at any read changes the result.
(module
  (import "host" "tick" (func $tick (param i32) (result i32)))
  (memory (export "memory") 1)
  (global $g (export "g") (mut i32) (i32.const 0))
  (data (i32.const 0) "\00\01\05\02\03\00\04\05\01\03\02\05\00\03\04\02"
                      "\03\03\01\00\05\02\04\00\01\05\03\02\00\04\03\06"
                      "\02\05\00\04\01\03\05\00\02\02\04\01\00\03\05\01"
                      "\00\02\03\05\04\01\00\02\03\01\05\00\04\02\03\01")
  (data (i32.const 128)
    "\11\00\00\00\00\00\00\00" "\22\00\00\00\01\00\00\00" "\33\00\00\00\07\00\00\00" "\44\00\00\00\ff\ff\ff\ff"
    "\55\00\00\00\00\00\00\80" "\66\00\00\00\06\00\00\00" "\77\00\00\00\03\00\00\00" "\88\00\00\00\02\00\00\00")
  (func (export "run") (param $n i32) (param $start i32) (result i64)
    (local $pc i32) (local $steps i32) (local $op i32) (local $ret i64) (local $acc i64) (local $sp i32)
    (local $k i64) (local $same i64)
    (local.set $pc (local.get $start))
    (local.set $ret (i64.const 0x600000000))
    (local.set $acc (i64.const 1))
    (local.set $same (i64.const 0x100000005))
    (block $exit
      (loop $next
        (local.set $ret (i64.const 0x300000000))
        (local.set $k (i64.const 0x700000000))
        (local.set $same (i64.const 0x100000005))
        (local.set $op (i32.load8_u (i32.or (i32.and (local.get $pc) (i32.const 31))
                                           (i32.and (local.get $start) (i32.const 32)))))
        (local.set $pc (i32.add (local.get $pc) (i32.const 1)))
        (local.set $steps (i32.add (local.get $steps) (i32.const 1)))
        (block $push
          (block $h4
            (block $h3
              (block $h2
                (block $h1
                  (block $h0
                    (br_table $h0 $h1 $h2 $h3 $h4 $push $exit (local.get $op)))
                  ;; 0: reads the constant before any write: stores it, takes its tag out
                  (i64.store offset=1024 (i32.and (local.get $sp) (i32.const 1016)) (local.get $ret))
                  (local.set $sp (i32.add (local.get $sp) (i32.const 8)))
                  (local.set $acc (i64.add (i64.mul (local.get $acc) (i64.const 31))
                    (i64.extend_i32_u (i32.wrap_i64 (i64.shr_u (local.get $ret) (i64.const 32))))))
                  (local.set $acc (i64.xor (local.get $acc) (local.get $same)))
                  (br_if $next (i32.lt_u (local.get $steps) (local.get $n)))
                  (br $exit))
                ;; 1: a loaded word, then the tail
                (local.set $ret (i64.load offset=128 (i32.and (i32.wrap_i64 (local.get $acc)) (i32.const 56))))
                (local.set $k (i64.const 0x800000000))
                (br $push))
              ;; 2: the header's constant, by a jump
              (br $push))
            ;; 3: the constant conditionally, else a constant of its own
            (br_if $push (i32.and (i32.wrap_i64 (local.get $acc)) (i32.const 1)))
            (local.set $ret (i64.const 0x500000000))
            (local.set $k (i64.const 0x900000000))
            (br $push))
          ;; 4: the host's answer or-ed into the constant
          (local.set $ret (i64.or (local.get $ret)
            (i64.extend_i32_u (call $tick (i32.add (i32.wrap_i64 (i64.shr_u (local.get $ret) (i64.const 31)))
                               (i32.and (i32.wrap_i64 (local.get $acc)) (i32.const 1)))))))
          (br $push))
        ;; the shared tail, also a target of the table: pushes `$ret`
        (i64.store offset=1024 (i32.and (local.get $sp) (i32.const 1016)) (local.get $ret))
        (local.set $sp (i32.add (local.get $sp) (i32.const 8)))
        (local.set $acc (i64.add (i64.mul (local.get $acc) (i64.const 31))
          (i64.add (local.get $ret) (i64.add (local.get $k) (local.get $same)))))
        (br_if $next (i32.lt_u (local.get $steps) (local.get $n)))))
    (i64.store (i32.const 512) (local.get $acc))
    (i64.xor (local.get $acc) (local.get $ret))))
