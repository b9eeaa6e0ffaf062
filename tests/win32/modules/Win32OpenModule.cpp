// A module built the ordinary way (everything exported, C++ names too):
// LoadLibrary refuses it.
namespace w32open {
int Answer() { return 42; }
} // namespace w32open

extern "C" int W32OpenAnswer() { return w32open::Answer(); }
