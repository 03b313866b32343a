;; Accesses after branches join, for explicit bounds checks made on the way: an access needs no check of its
;; own only where every way to it checked the same address as far, and the address was not written since.
(module
  (import "host" "tick" (func $tick (param i32) (result i32)))
  (memory (export "memory") 1 2)
  ;; Both ways check `a`, as far as 4 and 8 bytes: the join has 4 of them checked, not 8.
  (func (export "both_ways") (param $a i32) (param $c i32) (result i32)
    (if (local.get $c)
      (then (i32.store (local.get $a) (i32.const 0x11111111)))
      (else (i32.store offset=4 (local.get $a) (i32.const 0x22222222))))
    (i32.add (i32.load (local.get $a)) (i32.load offset=4 (local.get $a))))
  ;; Only one way checks `a`.
  (func (export "one_way") (param $a i32) (param $c i32) (result i32)
    (if (local.get $c) (then (i32.store8 (local.get $a) (i32.const 0x33))))
    (i32.load16_u (local.get $a)))
  ;; `a` is checked, then written on one way.
  (func (export "written") (param $a i32) (param $c i32) (result i32)
    (local $s i32)
    (local.set $s (i32.load8_u (local.get $a)))
    (if (local.get $c) (then (local.set $a (i32.add (local.get $a) (i32.const 0x8000)))))
    (i32.store8 (local.get $a) (i32.const 0x44))
    (i32.add (local.get $s) (i32.load8_u (local.get $a))))
  ;; A branch table whose every way checks `a` after the check before it; the memory grows on one way, which
  ;; keeps every check good.
  (func (export "table") (param $a i32) (param $c i32) (result i32)
    (local $s i32)
    (local.set $s (i32.load8_u (local.get $a)))
    (block $join
      (block $two
        (block $one
          (br_table $one $two $join (local.get $c)))
        (local.set $s (i32.add (local.get $s) (i32.load offset=2 (local.get $a))))
        (br $join))
      (drop (memory.grow (i32.const 1)))
      (local.set $s (i32.add (local.get $s) (i32.load16_u offset=1 (local.get $a)))))
    (i32.add (local.get $s) (i32.load8_u offset=1 (local.get $a))))
  ;; A loop: its header is reached from its end too, where `a` was written.
  (func (export "looped") (param $a i32) (param $n i32) (result i32)
    (local $s i32)
    (drop (i32.load16_u (local.get $a)))
    (loop $l
      (local.set $s (i32.add (local.get $s) (i32.load8_u (local.get $a))))
      (local.set $a (i32.add (local.get $a) (i32.const 16384)))
      (br_if $l (local.tee $n (i32.sub (local.get $n) (i32.const 1)))))
    (local.get $s)))
