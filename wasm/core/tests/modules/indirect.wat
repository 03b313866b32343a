;; Calls through a table whose elements change while a loop calls through them: by `table.set`, `table.fill`,
;; `table.copy`, `table.grow`, `table.init` after `elem.drop`, each changing the element the next round calls
;; (another function of this instance, the host's `tick`, null, a function of another type, an index past the
;; end). Each result mixes every callee's result with the round, so a call of a stale element shows. The table
;; is exported for another instance (`indirect_other`) and the host to change; `call_at` calls one element.
(module
  (import "host" "tick" (func $tick (param i32) (result i32)))
  (type $ii (func (param i32) (result i32)))
  (type $ii_again (func (param i32) (result i32)))
  (type $v (func (result i32)))
  (table $t (export "table") 8 32 funcref)
  (elem (i32.const 0) $double $inc $tick $double)
  (elem $later func $inc $tick $double)
  (elem declare func $seven)
  (global $g (export "g") (mut i32) (i32.const 0))
  (func $double (type $ii) (i32.mul (local.get 0) (i32.const 2)))
  (func $inc (type $ii_again) (i32.add (local.get 0) (i32.const 1)))
  (func $seven (type $v) (i32.const 7))
  (func (export "call_at") (param $i i32) (param $x i32) (result i32)
    (call_indirect (type $ii) (local.get $x) (local.get $i)))
  (func (export "call_same_shape") (param $i i32) (param $x i32) (result i32)
    (call_indirect (type $ii_again) (local.get $x) (local.get $i)))
  (func (export "call_other_type") (param $i i32) (result i32)
    (call_indirect (type $v) (local.get $i)))
  ;; One round: acc * 31 + the element `i` called with the round number.
  (func $step (param $acc i32) (param $k i32) (param $i i32) (result i32)
    (i32.add (i32.mul (local.get $acc) (i32.const 31))
      (call_indirect (type $ii) (local.get $k) (local.get $i))))

  ;; Element 0: $double, $inc from round 3, the host from round 6, null from round 9.
  (func (export "by_set") (param $n i32) (result i32) (local $k i32) (local $acc i32)
    (loop $l
      (if (i32.eq (local.get $k) (i32.const 3)) (then (table.set $t (i32.const 0) (ref.func $inc))))
      (if (i32.eq (local.get $k) (i32.const 6)) (then (table.set $t (i32.const 0) (table.get $t (i32.const 2)))))
      (if (i32.eq (local.get $k) (i32.const 9)) (then (table.set $t (i32.const 0) (ref.null func))))
      (local.set $acc (i32.add (i32.mul (local.get $acc) (i32.const 31))
        (call_indirect (type $ii) (local.get $k) (i32.const 0))))
      (br_if $l (i32.lt_u (local.tee $k (i32.add (local.get $k) (i32.const 1))) (local.get $n))))
    (local.get $acc))
  ;; Elements 0-2: $inc from round 2, $seven (another type) from round 5.
  (func (export "by_fill") (param $n i32) (result i32) (local $k i32) (local $acc i32)
    (loop $l
      (if (i32.eq (local.get $k) (i32.const 2)) (then (table.fill $t (i32.const 0) (ref.func $inc) (i32.const 3))))
      (if (i32.eq (local.get $k) (i32.const 5)) (then (table.fill $t (i32.const 1) (ref.func $seven) (i32.const 2))))
      (local.set $acc (call $step (local.get $acc) (local.get $k) (i32.rem_u (local.get $k) (i32.const 3))))
      (br_if $l (i32.lt_u (local.tee $k (i32.add (local.get $k) (i32.const 1))) (local.get $n))))
    (local.get $acc))
  ;; Element 0: copied from element 1 in round 2, from element 2 (the host) in round 4, from null element 5
  ;; in round 7.
  (func (export "by_copy") (param $n i32) (result i32) (local $k i32) (local $acc i32)
    (loop $l
      (if (i32.eq (local.get $k) (i32.const 2)) (then (table.copy (i32.const 0) (i32.const 1) (i32.const 1))))
      (if (i32.eq (local.get $k) (i32.const 4)) (then (table.copy (i32.const 0) (i32.const 2) (i32.const 1))))
      (if (i32.eq (local.get $k) (i32.const 7)) (then (table.copy (i32.const 0) (i32.const 5) (i32.const 1))))
      (local.set $acc (call $step (local.get $acc) (local.get $k) (i32.const 0)))
      (br_if $l (i32.lt_u (local.tee $k (i32.add (local.get $k) (i32.const 1))) (local.get $n))))
    (local.get $acc))
  ;; Calls element 8 (past the end of the 8 elements) and element 3; the table grows by 2 ($inc) in round
  ;; `at`; element 10 is past the end again from round 5.
  (func (export "by_grow") (param $n i32) (param $at i32) (result i32) (local $k i32) (local $acc i32)
    (loop $l
      (if (i32.eq (local.get $k) (local.get $at))
        (then (drop (table.grow $t (ref.func $inc) (i32.const 2)))))
      (local.set $acc (call $step (local.get $acc) (local.get $k) (i32.const 3)))
      (local.set $acc (call $step (local.get $acc) (local.get $k)
        (select (i32.const 10) (i32.const 8) (i32.ge_u (local.get $k) (i32.const 5)))))
      (br_if $l (i32.lt_u (local.tee $k (i32.add (local.get $k) (i32.const 1))) (local.get $n))))
    (local.get $acc))
  ;; Elements 0-2 set from the passive segment in round 2 ($inc, the host, $double), which is then dropped;
  ;; initialising no elements from it in round 4 is fine, one element in round 6 is out of bounds.
  (func (export "by_init") (param $n i32) (result i32) (local $k i32) (local $acc i32)
    (loop $l
      (if (i32.eq (local.get $k) (i32.const 2))
        (then (table.init $t $later (i32.const 0) (i32.const 0) (i32.const 3)) (elem.drop $later)))
      (if (i32.eq (local.get $k) (i32.const 4)) (then (table.init $t $later (i32.const 0) (i32.const 0) (i32.const 0))))
      (if (i32.eq (local.get $k) (i32.const 6)) (then (table.init $t $later (i32.const 0) (i32.const 0) (i32.const 1))))
      (local.set $acc (call $step (local.get $acc) (local.get $k) (i32.rem_u (local.get $k) (i32.const 3))))
      (br_if $l (i32.lt_u (local.tee $k (i32.add (local.get $k) (i32.const 1))) (local.get $n))))
    (local.get $acc))
)
