;; Another instance's memory, imported.
(module
  (import "bounds" "memory" (memory 1))
  (func (export "load8") (param i32) (result i32) (i32.load8_u (local.get 0)))
  (func (export "store64") (param i32) (i64.store (local.get 0) (i64.const -1))))
