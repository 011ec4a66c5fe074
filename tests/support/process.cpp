// placeholder, replaced by the test support library
namespace wexa::testing {}
