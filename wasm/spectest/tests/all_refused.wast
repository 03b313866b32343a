;; Every module here uses a proposal the engine does not build: nothing is checked, so the file is skipped.
(module
  (memory 1)
  (memory 1)
  (func (export "f") (result i32) (i32.const 1)))
(assert_return (invoke "f") (i32.const 1))
