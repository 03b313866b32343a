;; Functions called once that go round loops: a run on the interpreter may go on as machine code at a loop
;; header, and must end exactly as on either tier.
(module
  (import "host" "tick" (func $tick (param i32) (result i32)))
  (memory 1)
  (table 2 funcref)
  (elem (i32.const 0) $rec $step)
  ;; Two nested loops over more locals than there are registers for them; memory read and written.
  (func (export "nested") (param $n i32) (result i64)
    (local $i i32) (local $j i32) (local $acc i64) (local $a i32) (local $b i32) (local $c i32) (local $d i32)
    (i32.store (i32.const 0) (i32.const 0))
    (loop $outer
      (local.set $j (i32.const 0))
      (loop $inner
        (i32.store (i32.const 0)
          (i32.add (i32.load (i32.const 0)) (i32.mul (local.get $i) (local.get $j))))
        (local.set $acc (i64.add (local.get $acc) (i64.extend_i32_u (i32.xor (local.get $i) (local.get $j)))))
        (local.set $a (i32.add (local.get $a) (i32.const 1)))
        (local.set $b (i32.add (local.get $b) (local.get $a)))
        (local.set $c (i32.xor (local.get $c) (local.get $b)))
        (local.set $d (i32.rotl (i32.add (local.get $d) (local.get $c)) (i32.const 5)))
        (local.set $j (i32.add (local.get $j) (i32.const 1)))
        (br_if $inner (i32.le_u (local.get $j) (local.get $i))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $outer (i32.lt_u (local.get $i) (local.get $n))))
    (i64.xor (local.get $acc)
      (i64.or (i64.shl (i64.extend_i32_u (i32.xor (local.get $a) (local.get $b))) (i64.const 32))
              (i64.extend_i32_u (i32.xor (i32.xor (local.get $c) (local.get $d)) (i32.load (i32.const 0)))))))
  ;; A loop with parameters and results, with a value below it on the operand stack, left by a branch that
  ;; drops a value and by a branch table.
  (func (export "carried") (param $n i32) (result i32 i32)
    (local $t i32) (local $u i32)
    (i32.const 1000)
    (block $out (result i32 i32)
      (i32.const 0) (i32.const 1)
      (loop $l (param i32 i32) (result i32 i32)
        (local.set $t)
        (local.set $u (i32.add (local.get $t)))
        (local.get $t) (local.get $u)
        (local.set $n (i32.sub (local.get $n) (i32.const 1)))
        (i32.const 77)  ;; below the two values the next branch takes: dropped
        (br_if $l (i32.and (local.get $n) (i32.const 3)))
        (drop)
        (br_table $l $out (i32.eqz (local.get $n)))))
    (i32.xor))
  ;; Calls the host, then goes round a loop for good.
  (func (export "tick_then_spin") (param i32) (drop (call $tick (local.get 0))) (loop $l (br $l)))
  ;; Divides by a counter that reaches zero at the n-th round: a trap in machine code right after a switch.
  (func (export "divide") (param $n i32) (result i32)
    (local $s i32)
    (loop $l
      (local.set $s (i32.add (local.get $s) (i32.div_u (i32.const 1000000) (local.get $n))))
      (local.set $n (i32.sub (local.get $n) (i32.const 1)))
      (br $l))
    (unreachable))
  ;; Calls a function of its own each round that has no machine code yet (it runs on the interpreter below
  ;; the loop's machine code) and that traps in its n-th call, after its charge.
  (func (export "callee_traps") (param $n i32) (result i32)
    (local $s i32)
    (loop $l
      (local.set $s (i32.add (local.get $s) (call $third (local.get $n))))
      (local.set $n (i32.sub (local.get $n) (i32.const 1)))
      (br $l))
    (unreachable))
  (func $third (param $k i32) (result i32)
    (i32.div_u (i32.mul (local.get $k) (i32.const 3)) (local.get $k)))
  ;; Calls the host each round (which may advance the epoch) and, through a table, a function that recurses
  ;; `depth` deep: epochs, host calls and the call depth under a switch.
  (func (export "calls") (param $n i32) (param $depth i32) (result i32)
    (local $s i32)
    (block $done
      (loop $l
        (br_if $done (i32.eqz (local.get $n)))
        (local.set $s (i32.add (local.get $s) (call $tick (local.get $n))))
        (local.set $s (i32.add (local.get $s)
          (call_indirect (param i32) (result i32) (local.get $depth) (i32.const 0))))
        (local.set $n (i32.sub (local.get $n) (i32.const 1)))
        (br $l)))
    (local.get $s))
  (func $rec (param $d i32) (result i32)
    (if (result i32) (i32.eqz (local.get $d))
      (then (i32.const 1))
      (else (i32.add (call $rec (i32.sub (local.get $d) (i32.const 1))) (i32.const 1)))))
  (func $step (param $x i32) (result i32) (i32.add (local.get $x) (i32.const 1)))
  ;; A loop at the very start of the function, which ends in a tail call.
  (func (export "first") (param $n i32) (result i32)
    (loop $l
      (local.set $n (i32.sub (local.get $n) (i32.const 1)))
      (br_if $l (i32.gt_s (local.get $n) (i32.const 0))))
    (return_call_indirect (param i32) (result i32) (local.get $n) (i32.const 1)))
  ;; Calls a function whose loop may go on as machine code and which then leaves by a tail call to a function
  ;; that has not run before (so it runs on the interpreter): the caller's work after the call must still run.
  (func (export "tail_after_loop") (param $n i32) (result i32)
    (i32.add (call $spin_then_tail (local.get $n)) (i32.const 1000)))
  (func $spin_then_tail (param $n i32) (result i32)
    (loop $l
      (local.set $n (i32.sub (local.get $n) (i32.const 1)))
      (br_if $l (i32.gt_s (local.get $n) (i32.const 0))))
    (return_call $once (local.get $n)))
  (func $once (param $x i32) (result i32) (i32.add (local.get $x) (i32.const 7)))
  ;; The same through a tail call from the interpreter: $hop runs on the interpreter and goes on by a tail call
  ;; in $warm, which has machine code once its loop has switched to it in an earlier call, and which leaves by a
  ;; tail call to a function that has not run before.
  (func (export "tail_chain") (param $n i32) (result i32)
    (drop (call $warm (i32.const 0)))
    (drop (call $warm (i32.const 0)))
    (i32.add (call $hop (local.get $n)) (i32.const 1000)))
  (func $hop (param $n i32) (result i32) (return_call $warm (local.get $n)))
  (func $warm (param $n i32) (result i32) (local $i i32)
    (local.set $i (i32.const 4))
    (loop $l
      (local.set $i (i32.sub (local.get $i) (i32.const 1)))
      (br_if $l (local.get $i)))
    (if (i32.eqz (local.get $n)) (then (return (i32.const 0))))
    (return_call $last (local.get $n)))
  (func $last (param $x i32) (result i32) (i32.add (local.get $x) (i32.const 9)))
)
