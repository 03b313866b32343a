// wasi-libc has no setjmp.h (WebAssembly without exception handling cannot unwind); QuickJS's dtoa.c includes
// it but calls neither setjmp nor longjmp, so an empty header is enough for its wasm32-wasi build.
#pragma once
