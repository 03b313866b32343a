(module
  (memory (export "memory") 1 4)
  (table (export "table") 1 funcref)
  ;; Counts down from n; each iteration runs a handful of operators.
  (func (export "count") (param $n i32) (result i32)
    (loop $l
      (local.set $n (i32.sub (local.get $n) (i32.const 1)))
      (br_if $l (i32.gt_s (local.get $n) (i32.const 0))))
    (local.get $n))
  (func (export "spin") (loop $l (br $l)))
  (func (export "table_spin") (loop $l (br_table $l $l (i32.const 0))))
  (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))
  (func (export "grow_table") (param i32) (result i32) (table.grow 0 (ref.null func) (local.get 0)))
;; Exact charges: the comment after each operator is its running count on the path the tests take. nop,
  ;; drop, block, loop, else and end are free.
  (func $exit_early (export "exit_early") (param i32) (result i32)
    (block (result i32)        ;; free
      (i32.const 7)            ;; 1
      (local.get 0)            ;; 2
      (br_if 0)                ;; 3: taken when the argument is not zero
      (drop)                   ;; free
      (i32.const 9)))          ;; 4
  (func (export "ifs") (param i32) (result i32) (local i32)
    (local.get 0)              ;; 1
    (if                        ;; 2
      (then (i32.const 5)      ;; 3 (argument not zero)
            (local.set 1)))    ;; 4
    (block                     ;; free
      (block                   ;; free
        (local.get 0)          ;; +1
        (br_if 1)))            ;; +2: the two ends follow at once
    (local.get 1))             ;; +3
  (func $down (export "down") (param i32) (result i32)
    (loop                      ;; free
      (local.get 0)            ;; 5 per turn
      (i32.const 1)
      (i32.sub)
      (local.tee 0)
      (br_if 0))
    (local.get 0))             ;; 1
  ;; Labels that straight-line code runs into: the loop after two operators, both block ends after a nop.
  (func (export "falls") (param i32) (result i32) (local i32)
    (i32.const 2)              ;; 1
    (local.set 1)              ;; 2
    (loop $l                   ;; free
      (local.get 1)            ;; per turn: 1
      (i32.const 1)            ;; 2
      (i32.sub)                ;; 3
      (local.set 1)            ;; 4
      (block                   ;; free
        (block                 ;; free
          (local.get 0)        ;; 5
          (br_if 1)            ;; 6: taken when the argument is not zero
          (nop)))              ;; free
      (local.get 1)            ;; 7
      (br_if $l))              ;; 8: two turns
    (local.get 1))             ;; +1
  ;; Code after a branch never runs: none of it is charged.
  (func (export "dead") (param i32) (result i32)
    (block (result i32)        ;; free
      (local.get 0)            ;; 1
      (br 0)                   ;; 2
      (block (drop (i32.const 1)) (nop))
      (loop (nop))
      (i32.const 5))
    (i32.const 1)              ;; 3
    (i32.add))                 ;; 4
  ;; A br_table to a block's end, a loop header and the outer block's end: each target's charge is paid when
  ;; the jump lands there. Index = argument - 1, so 3 (or 0) leaves at once, 2 and 1 turn through the loop.
  (func (export "jump_table") (param i32) (result i32)
    (block $out                ;; free
      (loop $again             ;; free
        (block $b              ;; free
          (local.get 0)        ;; per turn: 1
          (i32.const 1)        ;; 2
          (i32.sub)            ;; 3
          (local.tee 0)        ;; 4
          (br_table $b $again $out))  ;; 5
        (local.set 0 (i32.const 3))   ;; 2 more
        (br $again)))          ;; 3 more
    (i32.const 9))             ;; +1
  (func (export "calls") (param i32) (result i32)
    (block                     ;; free
      (local.get 0)            ;; 1
      (br_if 0))               ;; 2
    (loop                      ;; free: the loop starts right after the block's end
      (local.get 0)            ;; 3
      (call $down)             ;; 4 + the callee's
      (drop))                  ;; free
    (call $exit_early (local.get 0)))  ;; 6 + the callee's
  ;; Arithmetic, then a store in the next region: 10 operators when the argument is not -1.
  (func (export "add_then_store") (param i32)
    (block                     ;; free
      (local.get 0)            ;; 1
      (i32.const 1)            ;; 2
      (i32.add)                ;; 3
      (local.set 0)            ;; 4
      (local.get 0)            ;; 5
      (i32.eqz)                ;; 6
      (br_if 0)                ;; 7
      (i32.const 64)           ;; 8
      (local.get 0)            ;; 9
      (i32.store)))            ;; 10
  ;; A trap in a region that runs nothing else (it ends where the loop starts): run out of fuel for that region
  ;; and the trap is the fuel's. Each traps with fuel for 6 (load_at) or 9 operators.
  (func (export "load_at") (param $a i32) (result i32)
    (block (br_if 0 (i32.eqz (local.get $a))))                 ;; 3
    (local.set $a (i32.load (local.get $a)))                    ;; 6
    (loop $l (br_if $l (i32.eqz (local.get $a))))
    (local.get $a))
  (func (export "store_at") (param $a i32) (result i32)
    (block (br_if 0 (i32.eqz (local.get $a))))
    (i32.store (local.get $a) (i32.const 1))
    (loop $l (br_if $l (i32.eqz (local.get $a))))
    (local.get $a))
  (func (export "divide_by") (param $a i32) (result i32)
    (block (br_if 0 (i32.eqz (local.get $a))))                 ;; 3
    (local.set $a (i32.div_u (i32.const 1) (i32.sub (local.get $a) (i32.const 1))))  ;; 9
    (loop $l (br_if $l (i32.eqz (local.get $a))))
    (local.get $a))
  (func (export "overflow") (param $a i32) (result i32)
    (block (br_if 0 (i32.eqz (local.get $a))))                 ;; 3
    (local.set $a (i32.div_s (i32.const 0x80000000) (i32.sub (i32.const 0) (local.get $a))))  ;; 9
    (loop $l (br_if $l (i32.eqz (local.get $a))))
    (local.get $a))
  ;; Two charged operators among free ones.
  (func (export "free") (param i32) (result i32)
    (block (nop) (loop (block (nop) (drop (local.get 0)))))  ;; 1
    (local.get 0))             ;; 2
)
