;; Another module sharing `indirect`'s table: its element segment writes its own functions into the imported
;; table at instantiation, one of a type structurally equal to `indirect`'s (declared here again), one of
;; another type; `call_at` calls through the shared table, where `indirect`'s functions are another
;; instance's.
(module
  (type $same (func (param i32) (result i32)))
  (type $other (func (param i64) (result i32)))
  (import "indirect" "table" (table 8 funcref))
  (elem (i32.const 5) $triple $wide)
  (func $triple (type $same) (i32.mul (local.get 0) (i32.const 3)))
  (func $wide (type $other) (i32.wrap_i64 (local.get 0)))
  (func (export "call_at") (param $i i32) (param $x i32) (result i32)
    (call_indirect (type $same) (local.get $x) (local.get $i)))
  (func (export "sum_at") (param $i i32) (param $n i32) (result i32) (local $acc i32)
    (loop $l
      (local.set $acc (i32.add (i32.mul (local.get $acc) (i32.const 31))
        (call_indirect (type $same) (local.get $n) (local.get $i))))
      (br_if $l (local.tee $n (i32.sub (local.get $n) (i32.const 1)))))
    (local.get $acc))
)
