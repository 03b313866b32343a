;; Chains of calls that run into the call-depth limit. `down n` goes n levels down, taking turns between a direct
;; call and a call through the table, and at the bottom asks the host `probe`, which calls back in (under the
;; same limit) to find how much deeper it could go; `tail n` tail-calls itself n times (no deeper) before
;; doing the same. `deep n` recurses n levels plainly and returns n.
(module
  (import "host" "probe" (func $probe (param i32) (result i32)))
  (type $ii (func (param i32) (result i32)))
  (table 1 funcref)
  (elem (i32.const 0) $via_table)
  (func $down (export "down") (param $n i32) (result i32)
    (if (result i32) (i32.eqz (local.get $n))
      (then (call $probe (i32.const 0)))
      (else (i32.add (i32.const 1000)
        (call_indirect (type $ii) (i32.sub (local.get $n) (i32.const 1)) (i32.const 0))))))
  (func $via_table (param $n i32) (result i32)
    (if (result i32) (i32.eqz (local.get $n))
      (then (call $probe (i32.const 1)))
      (else (i32.add (i32.const 1000) (call $down (i32.sub (local.get $n) (i32.const 1)))))))
  (func $tail (export "tail") (param $n i32) (result i32)
    (if (result i32) (i32.eqz (local.get $n))
      (then (call $down (i32.const 1)))
      (else (return_call $tail (i32.sub (local.get $n) (i32.const 1))))))
  (func $deep (export "deep") (param $n i32) (result i32)
    (if (result i32) (i32.eqz (local.get $n))
      (then (i32.const 0))
      (else (i32.add (i32.const 1) (call $deep (i32.sub (local.get $n) (i32.const 1)))))))
)
