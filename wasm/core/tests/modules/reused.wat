;; Declared locals that hold unrelated values one after another: `$i` counts the first loop up and the second
;; one down from a new start, `$t` is a temporary of the first loop and the running value of the second, `$z`
;; is read before anything writes it (zero), then holds a second sum through the first loop and lives across
;; the second; six outer values live across both loops, so that the loops' own values compete with them for
;; registers. Between the loops a call of the host (odd `$n`: the epoch callback runs at the next check); both
;; loops store, the second writes a global, and its load goes past the memory's end when `$i` is `$bad`.
(module
  (import "host" "tick" (func $tick (param i32) (result i32)))
  (memory (export "memory") 1)
  (global $g (export "g") (mut i32) (i32.const 0))
  (func (export "run") (param $n i32) (param $bad i32) (result i32)
    (local $i i32) (local $t i32) (local $z i32) (local $acc i32)
    (local $o1 i32) (local $o2 i32) (local $o3 i32) (local $o4 i32) (local $o5 i32) (local $o6 i32)
    (local.set $acc (i32.add (local.get $z) (i32.const 7)))
    (local.set $o1 (i32.mul (local.get $n) (i32.const 3)))
    (local.set $o2 (i32.xor (local.get $n) (i32.const 0x55)))
    (local.set $o3 (i32.add (local.get $n) (i32.const 11)))
    (local.set $o4 (i32.shl (local.get $n) (i32.const 3)))
    (local.set $o5 (i32.sub (i32.const 999) (local.get $n)))
    (local.set $o6 (i32.or (local.get $n) (i32.const 0x300)))
    (local.set $z (local.get $o1))
    (block $out
      (loop $up
        (br_if $out (i32.ge_u (local.get $i) (local.get $n)))
        (local.set $t (i32.mul (local.get $i) (local.get $i)))
        (local.set $acc (i32.add (local.get $acc) (i32.xor (local.get $t) (local.get $z))))
        (local.set $z (i32.add (local.get $z) (i32.rotl (local.get $t) (i32.const 5))))
        (i32.store (i32.and (i32.shl (local.get $i) (i32.const 2)) (i32.const 0xFFF)) (local.get $acc))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $up)))
    (local.set $acc (i32.add (local.get $acc) (call $tick (local.get $n))))
    (local.set $i (i32.add (i32.shl (local.get $n) (i32.const 1)) (i32.const 1)))
    (local.set $t (local.get $acc))
    (loop $down
      (local.set $t
        (i32.add (i32.mul (local.get $t) (i32.const 31))
          (i32.load (i32.add (i32.and (i32.shl (local.get $i) (i32.const 2)) (i32.const 0xFFF))
                             (select (i32.const 0x10000) (i32.const 0) (i32.eq (local.get $i) (local.get $bad)))))))
      (i32.store offset=4096 (i32.and (local.get $i) (i32.const 0xFFC)) (local.get $t))
      (global.set $g (i32.add (global.get $g) (i32.const 1)))
      (local.set $i (i32.sub (local.get $i) (i32.const 1)))
      (br_if $down (local.get $i)))
    (i32.add (i32.add (local.get $t) (local.get $z))
      (i32.add (i32.add (i32.add (local.get $o1) (local.get $o2)) (i32.add (local.get $o3) (local.get $o4)))
               (i32.add (local.get $o5) (local.get $o6)))))
)
