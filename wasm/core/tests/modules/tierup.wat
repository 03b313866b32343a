;; Callees that move to optimised code one at a time, each at its own call, while the loop calling them has
;; moved there already and goes on calling them. Each callee has a loop (a loop header to go on at), memory
;; accesses, a call of the host and code of its own size, so each is made and placed on its own, at its own
;; place in its pages. `run n oob odd` goes round n times; in round `oob` a callee reads past the memory's end,
;; and from round `odd` on the host is given odd values, which advance the epoch (the third callback stops
;; the run).
(module
  (import "env" "tick" (func $tick (param i32) (result i32)))
  (memory (export "memory") 1)
  (global $g (export "g") (mut i32) (i32.const 0))
  ;; Sums n words from p (p may lie past the end) and stores the sum at p.
  (func $sum (param $p i32) (param $n i32) (result i32) (local $s i32)
    (loop $l
      (local.set $s (i32.add (local.get $s) (i32.load (local.get $p))))
      (local.set $p (i32.add (local.get $p) (i32.const 4)))
      (local.set $n (i32.sub (local.get $n) (i32.const 1)))
      (br_if $l (i32.gt_s (local.get $n) (i32.const 0))))
    (i32.store (i32.const 64) (local.get $s))
    (local.get $s))
  ;; Mixes x into n bytes from 256 and calls the host with the last one.
  (func $mix (param $x i32) (param $n i32) (param $odd i32) (result i32) (local $i i32) (local $h i32)
    (local.set $h (i32.const 0x811c9dc5))
    (loop $l
      (local.set $h (i32.mul (i32.xor (local.get $h) (i32.add (local.get $x) (local.get $i))) (i32.const 0x01000193)))
      (i32.store8 offset=256 (local.get $i) (local.get $h))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (local.get $n))))
    (i32.add (local.get $h)
      (call $tick (i32.or (i32.and (local.get $h) (i32.const 0x3e)) (local.get $odd)))))
  ;; A wider body: several values live through a loop, a division and a global.
  (func $wide (param $x i32) (param $p i32) (result i32)
    (local $a i32) (local $b i32) (local $c i32) (local $d i32) (local $e i32) (local $i i32)
    (local.set $a (i32.mul (local.get $x) (i32.const 3)))
    (local.set $b (i32.xor (local.get $x) (i32.const 0x55)))
    (local.set $c (i32.rotl (local.get $x) (i32.const 7)))
    (local.set $d (i32.or (local.get $x) (i32.const 0x100)))
    (loop $l
      (local.set $e (i32.add (local.get $e)
        (i32.div_u (i32.add (local.get $a) (local.get $i)) (i32.or (local.get $d) (i32.const 1)))))
      (local.set $a (i32.add (local.get $a) (i32.load offset=8 (local.get $p))))
      (local.set $b (i32.rotl (local.get $b) (local.get $a)))
      (local.set $c (i32.sub (local.get $c) (local.get $b)))
      (i32.store offset=16 (local.get $p) (local.get $c))
      (global.set $g (i32.add (global.get $g) (i32.const 1)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (i32.const 3))))
    (i32.add (i32.add (local.get $a) (local.get $b)) (i32.add (local.get $c) (local.get $e))))
  ;; Small and branchy, called every other round.
  (func $pick (param $x i32) (result i32) (local $i i32)
    (loop $l
      (if (i32.and (local.get $x) (i32.const 1))
        (then (local.set $x (i32.add (i32.mul (local.get $x) (i32.const 3)) (i32.const 1))))
        (else (local.set $x (i32.shr_u (local.get $x) (i32.const 1)))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (i32.const 2))))
    (local.get $x))
  ;; Called every third round, through `pick`'s result: a call chain whose inner callee gets hot last.
  (func $chain (param $x i32) (result i32)
    (i32.add (call $pick (local.get $x)) (call $sum (i32.const 128) (i32.and (local.get $x) (i32.const 3)))))
  (func (export "run") (param $n i32) (param $oob i32) (param $odd i32) (result i32) (local $r i32) (local $acc i32)
    (loop $round
      (local.set $acc (i32.add (local.get $acc)
        (call $sum (select (i32.const 65532) (i32.const 0) (i32.eq (local.get $r) (local.get $oob))) (i32.const 2))))
      (local.set $acc (i32.xor (local.get $acc)
        (call $mix (local.get $acc) (i32.add (i32.and (local.get $r) (i32.const 7)) (i32.const 1))
          (i32.ge_u (local.get $r) (local.get $odd)))))
      (local.set $acc (i32.add (local.get $acc) (call $wide (local.get $r) (i32.const 32))))
      (if (i32.and (local.get $r) (i32.const 1))
        (then (local.set $acc (i32.add (local.get $acc) (call $pick (local.get $acc))))))
      (if (i32.eqz (i32.rem_u (local.get $r) (i32.const 3)))
        (then (local.set $acc (i32.add (local.get $acc) (call $chain (local.get $acc))))))
      (local.set $r (i32.add (local.get $r) (i32.const 1)))
      (br_if $round (i32.lt_u (local.get $r) (local.get $n))))
    (local.get $acc)))
