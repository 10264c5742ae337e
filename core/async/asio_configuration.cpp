// Asio comes first here, before any standard header, as it does in some of the project's files.
// Left to itself, Asio would then see no aligned allocation in the standard library and pair
// `operator new` with `operator delete` for its coroutine frames, while files that include a
// standard header first pair `aligned_alloc` with `free`: a frame made in one file and freed in
// another would be freed with the wrong function. The build sets the choice for every file; this
// file stops the build when that setting is missing.
#include <asio/detail/config.hpp>

#if !defined(ASIO_HAS_STD_ALIGNED_ALLOC)
#error "Asio's allocation must be set for the whole build: define ASIO_HAS_STD_ALIGNED_ALLOC"
#endif
