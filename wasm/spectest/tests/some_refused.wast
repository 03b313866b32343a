;; One module is refused for a proposal the engine does not build, the other runs: the refusal is counted apart
;; from the passes.
(module
  (memory 1)
  (memory 1)
  (func (export "f") (result i32) (i32.const 1)))
(assert_return (invoke "f") (i32.const 1))
(module
  (func (export "g") (result i32) (i32.const 2)))
(assert_return (invoke "g") (i32.const 2))
