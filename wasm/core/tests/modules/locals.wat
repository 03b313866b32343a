;; Stores to locals that the compiler may fold or leave out.
(module
  ;; A zero stored to a declared local at entry is left out; stores after another write, or to a
  ;; parameter, are not.
  (func (export "zero_after_write") (result i32) (local i32)
    (local.set 0 (i32.const 5)) (local.set 0 (i32.const 0)) (local.get 0))
  (func (export "zero_to_param") (param i32) (result i32)
    (local.set 0 (i32.const 0)) (local.get 0))
  (func (export "zero_i64_after_tee") (result i64) (local i64)
    (drop (local.tee 0 (i64.const 9))) (local.set 0 (i64.const 0)) (local.get 0))
  ;; Past a conditional branch the entry's zeros still hold; at a loop's start they do not: the back-edge
  ;; brings the 1 stored below, so the loop's zero store is kept and the result is 1.
  (func (export "zero_in_loop") (param i32) (result i32) (local i32)
    (block
      (br_if 0 (i32.eqz (local.get 0)))
      (local.set 1 (i32.const 0))
      (loop
        (local.set 1 (i32.const 0))
        (local.set 1 (i32.add (local.get 1) (i32.const 1)))
        (br_if 0 (local.tee 0 (i32.sub (local.get 0) (i32.const 1))))))
    (local.get 1))
  ;; select stored to a local with a value below its operands on the stack: 100 + the chosen one.
  (func (export "select_set") (param i32 i32 i32) (result i32) (local i32)
    (i32.const 100) (local.set 3 (select (local.get 0) (local.get 1) (local.get 2))) (local.get 3) (i32.add))
  (func (export "select_tee") (param i32 i32 i32) (result i32) (local i32)
    (i32.const 100) (local.tee 3 (select (local.get 0) (local.get 1) (local.get 2))) (i32.add) (local.get 3) (i32.add))
)
