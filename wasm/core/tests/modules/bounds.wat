;; Accesses at the edges of a memory that grows (1 page, at most 3), for the bounds checks of each tier.
(module
  (memory (export "memory") 1 3)
  (data $four "\01\02\03\04")
  (func (export "load8") (param i32) (result i32) (i32.load8_u (local.get 0)))
  (func (export "load64") (param i32) (result i64) (i64.load (local.get 0)))
  (func (export "store8") (param i32) (i32.store8 (local.get 0) (i32.const 0xAB)))
  (func (export "store64") (param i32) (i64.store (local.get 0) (i64.const -1)))
  ;; The largest static offset: the access reaches up to 2^33 + 6 from the memory's base.
  (func (export "load_far") (param i32) (result i64) (i64.load offset=0xFFFFFFFF (local.get 0)))
  (func (export "store_far") (param i32) (i64.store offset=0xFFFFFFFF (local.get 0) (i64.const -1)))
  (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))
  (func (export "size") (result i32) (memory.size))
  (func (export "fill") (param i32 i32) (memory.fill (local.get 0) (i32.const 0xCD) (local.get 1)))
  (func (export "init") (param i32) (memory.init $four (local.get 0) (i32.const 0) (i32.const 4))))
