;; Loop counters stepped and tested by one branch: `local.tee` of a local plus a constant, then compared with
;; a constant or tested itself. Each returns turns * 100 + the counter's last value.
(module
  (func (export "lt_s") (param i32) (result i32) (local i32)
    (loop $l
      (local.set 1 (i32.add (local.get 1) (i32.const 1)))
      (br_if $l (i32.lt_s (local.tee 0 (i32.add (local.get 0) (i32.const 3))) (i32.const 10))))
    (i32.add (i32.mul (local.get 1) (i32.const 100)) (local.get 0)))
  (func (export "lt_u") (param i32) (result i32) (local i32)
    (loop $l
      (local.set 1 (i32.add (local.get 1) (i32.const 1)))
      (br_if $l (i32.lt_u (local.tee 0 (i32.add (local.get 0) (i32.const 3))) (i32.const 10))))
    (i32.add (i32.mul (local.get 1) (i32.const 100)) (local.get 0)))
  ;; Runs while the counter is not zero.
  (func (export "nonzero") (param i32) (result i32) (local i32)
    (loop $l
      (local.set 1 (i32.add (local.get 1) (i32.const 1)))
      (br_if $l (local.tee 0 (i32.add (local.get 0) (i32.const 2)))))
    (i32.add (i32.mul (local.get 1) (i32.const 100)) (local.get 0)))
  ;; Leaves when the counter is zero (i32.eqz + br_if).
  (func (export "zero") (param i32) (result i32) (local i32)
    (block $b
      (loop $l
        (local.set 1 (i32.add (local.get 1) (i32.const 1)))
        (br_if $b (i32.eqz (local.tee 0 (i32.add (local.get 0) (i32.const 2)))))
        (br $l)))
    (i32.add (i32.mul (local.get 1) (i32.const 100)) (local.get 0)))
  ;; The stepped value goes to another local than the one read.
  (func (export "into") (param i32) (result i32) (local i32 i32)
    (loop $l
      (local.set 2 (i32.add (local.get 2) (i32.const 1)))
      (local.set 0 (local.get 1))
      (br_if $l (i32.ne (local.tee 1 (i32.add (local.get 0) (i32.const 1))) (i32.const 5))))
    (i32.add (i32.mul (local.get 2) (i32.const 100)) (local.get 1)))
)
