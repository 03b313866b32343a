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
  ;; select of a value or a constant on a condition read from locals (the clamps of C code), alone and stored
  ;; to a local, its first value computed or a local, with a value below its operands: 100 + the chosen one.
  (func (export "pick_imm") (param i32 i32) (result i32)
    (i32.const 100)
    (select (i32.add (local.get 0) (local.get 1)) (i32.const 7) (i32.lt_s (local.get 0) (local.get 1)))
    (i32.add))
  (func (export "pick_imm_set") (param i32 i32) (result i32) (local i32)
    (i32.const 100)
    (local.set 2 (select (i32.add (local.get 0) (i32.const 1)) (i32.const 7) (i32.gt_s (local.get 0) (i32.const 3))))
    (local.get 2) (i32.add))
  (func (export "pick_imm_tee") (param i32 i32) (result i32) (local i32)
    (i32.const 100)
    (local.tee 2 (select (i32.add (local.get 0) (i32.const 1)) (i32.const -7) (local.get 1)))
    (i32.add) (local.get 2) (i32.add))
  (func (export "pick_li") (param i32 i32) (result i32)
    (i32.const 100) (select (local.get 0) (i32.const 1) (i32.gt_s (local.get 0) (i32.const 1))) (i32.add))
  (func (export "pick_li_set") (param i32 i64) (result i32) (local i32)
    (i32.const 100)
    (local.set 2 (select (local.get 0) (i32.const 60) (i64.lt_u (local.get 1) (i64.const 60))))
    (local.get 2) (i32.add))
  (func (export "pick_li_tee") (param i32 i32) (result i32) (local i32)
    (i32.const 100)
    (local.tee 2 (select (local.get 0) (i32.const 60) (i32.lt_u (local.get 0) (i32.const 60))))
    (i32.add) (local.get 2) (i32.add))
  ;; The constant comes back as the i32 it is (zero-extended in its slot).
  (func (export "pick_negative") (param i32 i32) (result i32)
    (select (local.get 0) (i32.const -7) (local.get 1)))
)
