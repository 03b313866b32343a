;; Calls of every kind into functions that have not run before: direct, through a table, tail calls (direct
;; and through the table), and mutual recursion. `run n` returns a sum that depends on every one of them.
(module
  (type $ii (func (param i32) (result i32)))
  (table 4 funcref)
  (elem (i32.const 0) $double $inc $even $odd)
  (func $double (type $ii) (i32.mul (local.get 0) (i32.const 2)))
  (func $inc (type $ii) (i32.add (local.get 0) (i32.const 1)))
  (func $even (type $ii)
    (if (result i32) (i32.eqz (local.get 0))
      (then (i32.const 1))
      (else (return_call $odd (i32.sub (local.get 0) (i32.const 1))))))
  (func $odd (type $ii)
    (if (result i32) (i32.eqz (local.get 0))
      (then (i32.const 0))
      (else (return_call_indirect (type $ii) (i32.sub (local.get 0) (i32.const 1)) (i32.const 2)))))
  (func $sum (param $n i32) (result i32) (local $acc i32)
    (block $done
      (loop $l
        (br_if $done (i32.eqz (local.get $n)))
        (local.set $acc (i32.add (local.get $acc)
          (i32.add (call $double (local.get $n)) (call_indirect (type $ii) (local.get $n) (i32.const 1)))))
        (local.set $n (i32.sub (local.get $n) (i32.const 1)))
        (br $l)))
    (local.get $acc))
  ;; sum(n) = n(n+1) + n(n+1)/2 + n, plus 1000 when n is even
  (func (export "run") (param $n i32) (result i32)
    (i32.add (call $sum (local.get $n)) (i32.mul (call $even (local.get $n)) (i32.const 1000))))
)
