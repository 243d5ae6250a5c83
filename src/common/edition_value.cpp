// The edition compiled into one executable. Kept apart from the rest so that
// builds of other editions differ by this one object only.
namespace ravik {
const char* builtEdition() { return RAVIK_EDITION_VALUE; }
}  // namespace ravik
