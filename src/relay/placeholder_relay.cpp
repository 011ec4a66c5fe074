// placeholder
namespace wexa {}
