;; Loops that read a global or the memory while something may change it: the host (`tick` adds its argument to
;; the exported global `g`), the epoch callback (adds 100 times its count to `g`), a call, a callee's
;; `global.set`, `memory.grow` in the loop or in a callee. Loops that call nothing keep the global in a register,
;; which every one of these must keep up to date. Each result mixes every value read, so a stale one shows.
(module
  (import "host" "tick" (func $tick (param i32) (result i32)))
  (memory (export "memory") 1 4)
  (global $g (export "g") (mut i32) (i32.const 7))
  (global $h (mut i32) (i32.const 3))
  (func $bump (global.set $g (i32.add (global.get $g) (i32.const 1000))))
  (func $grow1 (result i32) (memory.grow (i32.const 1)))
  ;; The host is called between inner loops that call nothing; an odd round's call advances the epoch, so the
  ;; inner loop's first check calls the epoch callback, which changes `g` after the inner loop loaded it.
  (func (export "by_callback") (param $n i32) (result i32)
    (local $i i32) (local $j i32) (local $acc i32)
    (loop $outer
      (local.set $acc (i32.add (local.get $acc) (call $tick (local.get $i))))
      (local.set $j (i32.const 0))
      (loop $inner
        (local.set $acc (i32.add (i32.mul (local.get $acc) (i32.const 3)) (global.get $g)))
        (local.set $acc (i32.xor (local.get $acc) (i32.shl (global.get $h) (local.get $j))))
        (local.set $j (i32.add (local.get $j) (i32.const 1)))
        (br_if $inner (i32.lt_u (local.get $j) (i32.const 4))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $outer (i32.lt_u (local.get $i) (local.get $n))))
    (i32.add (local.get $acc) (global.get $g)))
  ;; The host changes `g` inside the loop that reads it.
  (func (export "by_host") (param $n i32) (result i32)
    (local $acc i32)
    (loop $l
      (local.set $acc (i32.add (local.get $acc) (global.get $g)))
      (drop (call $tick (i32.shl (local.get $n) (i32.const 1))))
      (local.set $acc (i32.xor (i32.rotl (local.get $acc) (i32.const 5)) (global.get $g)))
      (local.set $n (i32.sub (local.get $n) (i32.const 1)))
      (br_if $l (local.get $n)))
    (local.get $acc))
  ;; A call in the loop sets `g`; `h` is set in the loop itself.
  (func (export "by_call") (param $n i32) (result i32)
    (local $acc i32)
    (loop $l
      (local.set $acc (i32.add (local.get $acc) (global.get $g)))
      (call $bump)
      (global.set $h (i32.add (global.get $h) (local.get $acc)))
      (local.set $acc (i32.xor (i32.rotl (local.get $acc) (i32.const 3)) (global.get $g)))
      (local.set $acc (i32.add (local.get $acc) (global.get $h)))
      (local.set $n (i32.sub (local.get $n) (i32.const 1)))
      (br_if $l (local.get $n)))
    (local.get $acc))
  ;; A block that ends where the loop starts: its branch (taken for an even `n`, after the host added `n` to
  ;; `g`) enters the loop without passing the code before it. An odd `n` advances the epoch first, so the
  ;; loop's first check changes `g`.
  (func (export "joined") (param $n i32) (result i32)
    (local $acc i32)
    (drop (call $tick (local.get $n)))
    (block $skip
      (br_if $skip (i32.eqz (i32.and (local.get $n) (i32.const 1))))
      (local.set $acc (i32.const 5)))
    (loop $l
      (local.set $acc (i32.add (i32.mul (local.get $acc) (i32.const 7)) (global.get $g)))
      (local.set $n (i32.sub (local.get $n) (i32.const 1)))
      (br_if $l (i32.gt_s (local.get $n) (i32.const 0))))
    (local.get $acc))
  ;; Each round grows the memory (in the loop or in a callee) and uses the new page; past the maximum the
  ;; growth fails and the access traps after the earlier rounds' stores.
  (func (export "grow_here") (param $n i32) (result i32)
    (local $i i32) (local $acc i32) (local $a i32)
    (loop $l
      (local.set $acc (i32.add (local.get $acc) (memory.grow (i32.const 1))))
      (local.set $a (i32.add (i32.mul (i32.add (local.get $i) (i32.const 1)) (i32.const 65536)) (i32.const 100)))
      (i32.store (local.get $a) (i32.add (local.get $i) (global.get $g)))
      (local.set $acc (i32.add (i32.mul (local.get $acc) (i32.const 3)) (i32.load (local.get $a))))
      (local.set $acc (i32.add (local.get $acc) (memory.size)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (local.get $n))))
    (local.get $acc))
  (func (export "grow_callee") (param $n i32) (result i32)
    (local $i i32) (local $acc i32) (local $a i32)
    (loop $l
      (local.set $acc (i32.add (local.get $acc) (call $grow1)))
      (local.set $a (i32.add (i32.mul (i32.add (local.get $i) (i32.const 1)) (i32.const 65536)) (i32.const 100)))
      (i32.store (local.get $a) (i32.add (local.get $i) (global.get $g)))
      (local.set $acc (i32.add (i32.mul (local.get $acc) (i32.const 3)) (i32.load (local.get $a))))
      (local.set $acc (i32.add (local.get $acc) (memory.size)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (local.get $n))))
    (local.get $acc))
  ;; Stores each round, then a load that goes past the end in round `oob`: the trap comes after the earlier
  ;; stores and the same round's first one.
  (func (export "trap_after_stores") (param $n i32) (param $oob i32) (result i32)
    (local $i i32) (local $acc i32)
    (loop $l
      (i32.store (i32.mul (local.get $i) (i32.const 8)) (i32.add (local.get $i) (global.get $g)))
      (i32.store offset=4 (i32.mul (local.get $i) (i32.const 8)) (global.get $h))
      (local.set $acc (i32.add (local.get $acc)
        (i32.load (select (i32.const 65534) (i32.mul (local.get $i) (i32.const 8))
                          (i32.eq (local.get $i) (local.get $oob))))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (local.get $n))))
    (local.get $acc)))
