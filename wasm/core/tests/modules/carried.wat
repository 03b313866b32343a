;; Charges of regions that run nothing observable (locals, arithmetic, loads, divisions, forward branches),
;; which optimised code carries forward to the next region that charges. `run` is a bytecode interpreter: a
;; dispatch block loads the opcode and goes through a `br_table`; each handler runs such regions and jumps
;; back, so its charges reach the block's charge (copied to each jump back), a store, a call, a `global.set` or
;; a backward branch. On the way:
;; - h0: a quiet test whose one side stores and whose other side jumps past it, both joining at a store;
;; - h1: an if/else of quiet arms joining quietly, nested blocks left by branches from before them (the join
;;   reached with different charges), and a way out of the loop;
;; - h2: a load that goes out of bounds once `pc` reaches `$bad` and a division by zero once it reaches
;;   `$zero`, each after quiet regions, so that a trap there finds the charges carried to it;
;; - h3: a quiet region before a backward branch, a call of the host (which advances the epoch on odd
;;   arguments, so that the dispatch block's epoch check calls back) and a `global.set`.
;; The sum of everything is stored at 64 and returned.
(module
  (import "host" "tick" (func $tick (param i32) (result i32)))
  (memory (export "memory") 1)
  (global $g (export "g") (mut i32) (i32.const 0))
  (data (i32.const 0)
    "\00\01\02\00\03\01\00\02\01\02\00\03\00\00\01\02"
    "\02\01\03\00\00\02\01\00\01\00\02\02\03\01\00\01"
    "\05\00\00\80\07\00\00\00\ff\ff\ff\ff\02\00\00\00\00\00\00\c0\09\00\00\00\0b\00\00\00\fe\ff\ff\7f")
  (func (export "run") (param $n i32) (param $bad i32) (param $zero i32) (result i32)
    (local $pc i32) (local $acc i32) (local $v i32) (local $op i32)
    (block $done
      (loop $dispatch
        (local.set $op (i32.and (i32.load8_u (i32.and (local.get $pc) (i32.const 31))) (i32.const 3)))
        (local.set $pc (i32.add (local.get $pc) (i32.const 1)))
        (block $h3
          (block $h2
            (block $h1
              (block $h0
                (br_table $h0 $h1 $h2 $h3 (local.get $op)))
              ;; h0
              (local.set $v (i32.load offset=32 (i32.shl (i32.and (local.get $pc) (i32.const 7)) (i32.const 2))))
              (block $skip
                (br_if $skip (i32.ge_s (local.get $v) (i32.const 0)))
                (i32.store (i32.const 68) (i32.add (i32.load (i32.const 68)) (i32.const 1))))
              (i32.store (i32.const 64) (i32.add (i32.load (i32.const 64)) (i32.xor (local.get $v) (local.get $acc))))
              (br $dispatch))
            ;; h1
            (if (i32.and (local.get $pc) (i32.const 1))
              (then (local.set $acc (i32.add (local.get $acc) (i32.const 3))))
              (else (local.set $acc (i32.mul (local.get $acc) (i32.const 5)))))
            (local.set $acc (i32.xor (local.get $acc) (local.get $pc)))
            (block $j
              (br_if $j (i32.gt_u (local.get $acc) (i32.const 100000)))
              (block $k
                (br_if $k (i32.and (local.get $acc) (i32.const 2)))
                (local.set $acc (i32.add (local.get $acc) (i32.const 11))))
              (local.set $acc (i32.sub (local.get $acc) (i32.const 1))))
            (local.set $acc (i32.rotl (local.get $acc) (i32.const 3)))
            (br_if $done (i32.ge_u (local.get $pc) (local.get $n)))
            (br $dispatch))
          ;; h2
          (local.set $v (i32.add (local.get $acc) (i32.const 7)))
          (if (i32.ge_u (local.get $pc) (local.get $bad))
            (then (local.set $v (i32.add (local.get $v) (i32.load (i32.const 65534))))))
          (local.set $v (i32.div_u (local.get $v) (i32.lt_u (local.get $pc) (local.get $zero))))
          (local.set $acc (i32.add (local.get $acc) (local.get $v)))
          (br_if $done (i32.ge_u (local.get $pc) (local.get $n)))
          (br $dispatch))
        ;; h3
        (local.set $v (i32.add (local.get $acc) (local.get $pc)))
        (br_if $dispatch (i32.and (local.get $v) (i32.const 4)))
        (global.set $g (i32.add (global.get $g) (call $tick (i32.and (local.get $v) (i32.const 3)))))
        (br_if $done (i32.ge_u (local.get $pc) (local.get $n)))
        (br $dispatch)))
    (i32.store (i32.const 64) (i32.add (i32.load (i32.const 64)) (local.get $acc)))
    (i32.load (i32.const 64)))
  ;; A branch out of a block with values to drop, after a loop and before another: the block's end, reached
  ;; by the branch and by falling in, sees the charges of both ways.
  (func (export "leave") (param $out i32) (result i32) (local $i i32)
    (block $end (result i32)
      (i32.const 5)
      (loop $a
        (br_if $a (i32.lt_u (local.tee $i (i32.add (local.get $i) (i32.const 3))) (i32.const 32))))
      (br_if $end (i32.const 0) (local.get $out))
      (loop $b
        (br_if $b (i32.lt_u (local.tee $i (i32.add (local.get $i) (i32.const 3))) (i32.const 10))))
      (global.set $g)
      (global.set $g (i32.const 7))
      (return (local.get $i))))
  ;; A plain loop (no dispatch block) whose last region, after a join of an arm that calls the host and an
  ;; arm that does not, runs nothing observable up to the conditional jump back: its charge goes round to the
  ;; loop's header and is tested there, before the next round's call, and the last round's, on the way out,
  ;; before the `global.set`.
  (func (export "rounds") (param $n i32) (result i32) (local $i i32) (local $acc i32)
    (loop $again
      (if (i32.eqz (i32.and (local.get $i) (i32.const 3)))
        (then (local.set $acc (i32.add (local.get $acc) (call $tick (i32.const 2)))))
        (else (local.set $acc (i32.mul (local.get $acc) (i32.const 3)))))
      (local.set $acc (i32.rotl (i32.add (local.get $acc) (local.get $i)) (i32.const 1)))
      (br_if $again (i32.lt_u (local.tee $i (i32.add (local.get $i) (i32.const 1))) (local.get $n))))
    (global.set $g (local.get $acc))
    (local.get $acc))
  ;; Loops whose ways back carry charges of different sizes to the header: an outer loop with two ways back
  ;; (a `continue` after quiet arms of unequal length, and the end of the round), an inner loop whose quiet
  ;; tail goes round, a load out of bounds in the inner loop's round `$bad` of the outer loop, a division by
  ;; zero in round `$zero`, and every fourth round a store and a call of the host (which advances the epoch
  ;; on odd arguments, so that the header's check calls back in a later round).
  (func (export "round_trip") (param $n i32) (param $bad i32) (param $zero i32) (result i32)
    (local $i i32) (local $j i32) (local $acc i32)
    (loop $outer
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (if (i32.and (local.get $i) (i32.const 1))
        (then (local.set $acc (i32.add (local.get $acc) (local.get $i))))
        (else (local.set $acc (i32.mul (i32.xor (local.get $acc) (i32.const 7)) (i32.const 3)))))
      (br_if $outer (i32.and (i32.lt_u (local.get $i) (local.get $n))
                             (i32.eq (i32.and (local.get $acc) (i32.const 6)) (i32.const 6))))
      (local.set $j (i32.const 0))
      (loop $inner
        (local.set $acc (i32.add (local.get $acc)
          (i32.load offset=128 (i32.shl (i32.and (i32.add (local.get $acc) (local.get $j)) (i32.const 15)) (i32.const 2)))))
        (if (i32.eq (local.get $i) (local.get $bad))
          (then (local.set $acc (i32.add (local.get $acc) (i32.load (i32.const 65534))))))
        (local.set $acc (i32.rotl (local.get $acc) (i32.const 5)))
        (br_if $inner (i32.lt_u (local.tee $j (i32.add (local.get $j) (i32.const 1))) (i32.const 3))))
      (local.set $acc (i32.add (local.get $acc) (i32.div_u (i32.const 1000) (i32.ne (local.get $i) (local.get $zero)))))
      (if (i32.eqz (i32.and (local.get $i) (i32.const 3)))
        (then
          (i32.store (i32.const 256) (local.get $acc))
          (global.set $g (i32.add (global.get $g) (call $tick (i32.and (local.get $acc) (i32.const 1)))))))
      (br_if $outer (i32.lt_u (local.get $i) (local.get $n))))
    (local.get $acc)))
