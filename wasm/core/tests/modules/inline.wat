;; Calls of small functions that run straight through (candidates for inlining) from a loop: with constants and
;; locals as arguments, parameters written by the callee, declared locals, loads that trap out of bounds,
;; stores and a global written by the callee, several results, and a host call that advances the epoch so that
;; a callee's entry check meets the deadline.
(module
  (import "host" "tick" (func $tick (param i32) (result i32)))
  (memory 1)
  (global $g (mut i32) (i32.const 0))
  (func $load (param $a i32) (result i32) (i32.load (local.get $a)))
  (func $mix (param $a i32) (param $b i32) (result i32) (local $t i32)
    (local.set $t (i32.mul (local.get $a) (i32.const 31)))
    (local.set $a (i32.xor (local.get $t) (local.get $b)))
    (i32.add (local.get $a) (i32.rotl (local.get $t) (local.get $b))))
  (func $put (param $a i32) (param $v i32)
    (i32.store (i32.and (local.get $a) (i32.const 0xFFFC)) (local.get $v))
    (global.set $g (i32.add (global.get $g) (local.get $v))))
  (func $same (param $a i32) (result i32) (local.get $a))
  (func $pair (param $a i32) (result i32 i32) (i32.add (local.get $a) (i32.const 1)) (i32.sub (local.get $a) (i32.const 1)))
  (func $div (param $a i32) (param $b i32) (result i32) (i32.div_u (local.get $a) (local.get $b)))
  ;; n rounds; from round `oob` on, the load goes past the memory's end (an odd `oob` has the host advance the
  ;; epoch); `zero`: the round that divides by 0.
  (func (export "run") (param $n i32) (param $oob i32) (param $zero i32) (result i32)
    (local $i i32) (local $acc i32) (local $x i32) (local $y i32)
    (loop $l
      (local.set $acc (i32.add (local.get $acc) (call $mix (local.get $i) (i32.const 3))))
      (call $put (i32.mul (local.get $i) (i32.const 4)) (local.get $acc))
      (local.set $acc (i32.add (local.get $acc)
        (call $load (select (i32.const 65534) (i32.mul (local.get $i) (i32.const 4))
                            (i32.ge_u (local.get $i) (local.get $oob))))))
      (call $pair (call $same (local.get $acc)))
      (local.set $y) (local.set $x)
      (local.set $acc (i32.add (i32.xor (local.get $x) (local.get $y))
                              (call $div (i32.const 1000) (i32.sub (local.get $zero) (local.get $i)))))
      (if (i32.eqz (i32.and (local.get $i) (i32.const 3)))
        (then (local.set $acc (i32.add (local.get $acc) (call $tick (i32.add (local.get $i) (local.get $oob)))))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (local.get $n))))
    (i32.add (local.get $acc) (global.get $g)))
)
