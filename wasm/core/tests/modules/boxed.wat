;; Values boxed as C compilers do on wasm32 for NaN-boxing: a 64-bit word whose upper half is a tag. `tags` walks
;; a table of such words and tests their tags the ways compiled code does: the word masked to its upper half
;; compared with a tag shifted up (`==` and `!=`, branching, selecting and as a value, the tag on either side,
;; one tag with a lower half that is not zero, the masked word kept for later too), and the upper half taken
;; out by a shift and a wrap (by 32, 33, 48 and 63, and by 31 and an arithmetic shift, whose wrap must still
;; drop the upper half), a wrap of i64 loads that zero-extend and of words held anywhere. Wrapped values are
;; used as addresses, the last one reaching the memory's end: an access of two bytes at 65535 traps when the
;; round `$bad` reaches a word whose top 16 bits are all ones. Everything goes into a 64-bit sum (stored at
;; 512 and returned folded), so an upper half left over anywhere changes the result.
(module
  (import "host" "tick" (func $tick (param i32) (result i32)))
  (memory (export "memory") 1)
  (global $g (export "g") (mut i32) (i32.const 0))
  (data (i32.const 0)
    "\00\00\00\00\04\00\00\00"  ;; tag 4, payload 0
    "\ff\ff\ff\ff\04\00\00\00"  ;; tag 4, payload -1
    "\00\00\00\00\ff\ff\ff\ff"  ;; tag -1: its top 16 bits all ones
    "\07\00\00\00\06\00\00\00"  ;; tag 6
    "\01\00\00\00\00\00\00\80"  ;; the sign bit
    "\03\00\00\00\ff\ff\00\00"  ;; tag 0xffff
    "\01\00\00\00\04\00\00\00"  ;; tag 4, payload 1
    "\ff\ff\ff\ff\ff\ff\ff\7f") ;; the largest
  (data (i32.const 65528) "\01\02\03\04\05\06\07\08")
  (func (export "tags") (param $n i32) (param $bad i32) (result i32)
    (local $k i32) (local $x i64) (local $m i64) (local $acc i64) (local $w i32) (local $i i32)
    (local $s0 i64) (local $s1 i64) (local $s2 i64) (local $s3 i64) (local $s4 i64) (local $s5 i64)
    (local $s6 i64) (local $s7 i64) (local $s8 i64) (local $s9 i64) (local $t0 i64) (local $t1 i64)
    (local $t2 i64) (local $t3 i64) (local $t4 i64) (local $t5 i64)
    (local.set $acc (i64.const 1))
    (loop $round
      (local.set $i (i32.shl (i32.and (local.get $k) (i32.const 7)) (i32.const 3)))
      (local.set $x (i64.load (local.get $i)))
      ;; the tag as a value, `==` and `!=`, the tag on the left too
      (local.set $acc (i64.add (i64.mul (local.get $acc) (i64.const 31))
        (i64.extend_i32_u (i64.eq (i64.and (local.get $x) (i64.const 0xffffffff00000000))
                                  (i64.const 0x400000000)))))
      (local.set $acc (i64.add (i64.mul (local.get $acc) (i64.const 31))
        (i64.extend_i32_u (i64.ne (i64.const 0xffffffff00000000)
                                  (i64.and (i64.const 0xffffffff00000000) (local.get $x))))))
      ;; a tag whose lower half is not zero never matches
      (local.set $acc (i64.add (i64.mul (local.get $acc) (i64.const 31))
        (i64.extend_i32_u (i64.eq (i64.and (local.get $x) (i64.const 0xffffffff00000000))
                                  (i64.const 0x400000001)))))
      ;; branching on it
      (block $not6
        (br_if $not6 (i64.ne (i64.and (local.get $x) (i64.const 0xffffffff00000000)) (i64.const 0x600000000)))
        (local.set $acc (i64.add (local.get $acc) (i64.const 1000))))
      (block $is4
        (br_if $is4 (i64.eq (i64.const 0x400000000) (i64.and (local.get $x) (i64.const 0xffffffff00000000))))
        (local.set $acc (i64.xor (local.get $acc) (i64.const 0x5555))))
      (block $never
        (br_if $never (i64.eq (i64.and (local.get $x) (i64.const 0xffffffff00000000)) (i64.const 0x400000001)))
        (local.set $acc (i64.add (local.get $acc) (i64.const 77))))
      (block $low
        (br_if $low (i64.ne (i64.and (local.get $x) (i64.const 0xffffffff00000001)) (i64.const 0x400000000)))
        (local.set $acc (i64.sub (local.get $acc) (i64.const 99))))
      ;; selecting on it
      (local.set $acc (i64.add (local.get $acc)
        (select (i64.const 7) (local.get $x)
          (i64.eq (i64.and (local.get $x) (i64.const 0xffffffff00000000)) (i64.const 0xffff00000000)))))
      ;; the masked word kept: it is compared and then added in full
      (local.set $acc (i64.add (i64.mul (local.get $acc) (i64.const 31))
        (i64.extend_i32_u (i64.eq (local.tee $m (i64.and (local.get $x) (i64.const 0xffffffff00000000)))
                                  (i64.const 0x600000000)))))
      (local.set $acc (i64.add (local.get $acc) (local.get $m)))
      ;; a mask that is not the upper half's
      (local.set $acc (i64.add (i64.mul (local.get $acc) (i64.const 31))
        (i64.extend_i32_u (i64.eq (i64.and (local.get $x) (i64.const 0xffffffff00000001))
                                  (i64.const 0x400000000)))))
      ;; upper halves taken out by shifts and wraps, each added as an unsigned 32-bit value
      (local.set $acc (i64.add (i64.mul (local.get $acc) (i64.const 31))
        (i64.extend_i32_u (i32.wrap_i64 (i64.shr_u (local.get $x) (i64.const 32))))))
      (local.set $acc (i64.add (i64.mul (local.get $acc) (i64.const 31))
        (i64.extend_i32_u (i32.wrap_i64 (i64.shr_u (local.get $x) (i64.const 33))))))
      (local.set $acc (i64.add (i64.mul (local.get $acc) (i64.const 31))
        (i64.extend_i32_u (i32.wrap_i64 (i64.shr_u (local.get $x) (i64.const 63))))))
      (local.set $acc (i64.add (i64.mul (local.get $acc) (i64.const 31))
        (i64.extend_i32_u (i32.wrap_i64 (i64.shr_u (local.get $x) (i64.const 31))))))
      (local.set $acc (i64.add (i64.mul (local.get $acc) (i64.const 31))
        (i64.extend_i32_u (i32.wrap_i64 (i64.shr_s (local.get $x) (i64.const 32))))))
      (local.set $acc (i64.add (i64.mul (local.get $acc) (i64.const 31))
        (i64.extend_i32_u (i32.wrap_i64 (i64.shr_u (local.get $x) (i64.const 96))))))  ;; a shift by 32
      ;; wraps of loads that zero-extend, and of the word itself
      (local.set $acc (i64.add (i64.mul (local.get $acc) (i64.const 31))
        (i64.extend_i32_u (i32.add (i32.wrap_i64 (i64.load32_u offset=4 (local.get $i)))
                                   (i32.wrap_i64 (i64.load16_u offset=2 (local.get $i)))))))
      (local.set $acc (i64.add (i64.mul (local.get $acc) (i64.const 31))
        (i64.extend_i32_u (i32.wrap_i64 (i64.load8_u offset=7 (local.get $i))))))
      (local.set $w (i32.wrap_i64 (local.get $x)))
      (local.set $acc (i64.add (i64.mul (local.get $acc) (i64.const 31)) (i64.extend_i32_u (local.get $w))))
      ;; wrapped values as addresses: the top 16 bits (in bounds), a byte of the lower half
      (local.set $acc (i64.add (local.get $acc)
        (i64.extend_i32_u (i32.load8_u (i32.wrap_i64 (i64.shr_u (local.get $x) (i64.const 48)))))))
      (local.set $acc (i64.add (local.get $acc)
        (i64.extend_i32_u (i32.load8_u offset=65280 (i32.and (local.get $w) (i32.const 0xff))))))
      ;; the round `$bad` reads two bytes at the top 16 bits: past the end for a word whose top bits are ones
      (if (i32.eq (local.get $k) (local.get $bad))
        (then
          (local.set $acc (i64.add (local.get $acc)
            (i64.extend_i32_u (i32.load16_u (i32.wrap_i64 (i64.shr_u (local.get $x) (i64.const 48)))))))))
      ;; many words live at once, so that some wrap from a slot
      (local.set $s0 (i64.add (local.get $s0) (local.get $x)))
      (local.set $s1 (i64.xor (local.get $s1) (i64.rotl (local.get $x) (i64.const 7))))
      (local.set $s2 (i64.sub (local.get $s2) (local.get $s0)))
      (local.set $s3 (i64.add (local.get $s3) (i64.rotl (local.get $s1) (i64.const 13))))
      (local.set $s4 (i64.xor (local.get $s4) (local.get $s2)))
      (local.set $s5 (i64.add (local.get $s5) (local.get $s3)))
      (local.set $s6 (i64.sub (local.get $s6) (local.get $s4)))
      (local.set $s7 (i64.add (local.get $s7) (i64.rotl (local.get $s5) (i64.const 29))))
      (local.set $s8 (i64.xor (local.get $s8) (local.get $s6)))
      (local.set $s9 (i64.add (local.get $s9) (local.get $s7)))
      (local.set $acc (i64.add (i64.mul (local.get $acc) (i64.const 31))
        (i64.extend_i32_u (i32.add
          (i32.add (i32.add (i32.wrap_i64 (local.get $s0)) (i32.wrap_i64 (local.get $s1)))
                   (i32.add (i32.wrap_i64 (local.get $s2)) (i32.wrap_i64 (local.get $s3))))
          (i32.add (i32.add (i32.wrap_i64 (local.get $s4)) (i32.wrap_i64 (local.get $s5)))
                   (i32.add (i32.add (i32.wrap_i64 (local.get $s6)) (i32.wrap_i64 (local.get $s7)))
                            (i32.add (i32.wrap_i64 (local.get $s8)) (i32.wrap_i64 (local.get $s9)))))))))
      (local.set $t0 (i64.add (local.get $t0) (local.get $s9)))
      (local.set $t1 (i64.xor (local.get $t1) (local.get $t0)))
      (local.set $t2 (i64.add (local.get $t2) (i64.rotl (local.get $t1) (i64.const 5))))
      (local.set $t3 (i64.sub (local.get $t3) (local.get $t2)))
      (local.set $t4 (i64.add (local.get $t4) (local.get $t3)))
      (local.set $t5 (i64.xor (local.get $t5) (i64.rotl (local.get $t4) (i64.const 17))))
      ;; read once each after a branch joins, so that words without a register wrap straight from their slots
      (if (i32.ne (local.get $k) (local.get $bad)) (then (local.set $acc (i64.add (local.get $acc) (i64.const 3)))))
      (local.set $acc (i64.add (i64.add
        (i64.add (i64.add (i64.extend_i32_u (i32.wrap_i64 (local.get $t0)))
                          (i64.extend_i32_u (i32.wrap_i64 (local.get $t1))))
                 (i64.add (i64.extend_i32_u (i32.wrap_i64 (local.get $t2)))
                          (i64.extend_i32_u (i32.wrap_i64 (local.get $t3)))))
        (i64.add (i64.add (i64.extend_i32_u (i32.wrap_i64 (local.get $t4)))
                          (i64.extend_i32_u (i32.wrap_i64 (local.get $t5))))
                 (i64.add (i64.extend_i32_u (i32.wrap_i64 (local.get $s0)))
                          (i64.extend_i32_u (i32.wrap_i64 (local.get $s4))))))
        (i64.mul (local.get $acc) (i64.const 31))))
      (local.set $acc (i64.add (local.get $acc) (i64.shl (local.get $s9) (i64.const 3))))
      (local.set $k (i32.add (local.get $k) (i32.const 1)))
      (br_if $round (i32.lt_u (local.get $k) (local.get $n))))
    (i64.store (i32.const 512) (local.get $acc))
    (i32.wrap_i64 (i64.xor (local.get $acc) (i64.shr_u (local.get $acc) (i64.const 32)))));; Words with one bit set, flipped or cleared by a 64-bit constant no immediate holds (a tag's bit, bit 31,
  ;; bit 63), each step mixed by a multiply so that every bit counts in the result.
  (func (export "bits") (param $x i32) (result i32)
    (local $v i64)
    (local.set $v (i64.mul (i64.extend_i32_u (local.get $x)) (i64.const 0x9e3779b97f4a7c15)))
    (local.set $v (i64.mul (i64.or (local.get $v) (i64.const 0x100000000)) (i64.const 0x100000001b3)))
    (local.set $v (i64.mul (i64.xor (local.get $v) (i64.const 0x200000000000)) (i64.const 0x100000001b3)))
    (local.set $v (i64.mul (i64.and (local.get $v) (i64.const 0xfffffffbffffffff)) (i64.const 0x100000001b3)))
    (local.set $v (i64.mul (i64.or (local.get $v) (i64.const 0x80000000)) (i64.const 0x100000001b3)))
    (local.set $v (i64.xor (i64.and (local.get $v) (i64.const 0x7fffffffffffffff)) (i64.const 0x8000000000000000)))
    (i32.wrap_i64 (i64.xor (local.get $v) (i64.shr_u (local.get $v) (i64.const 32))))))
