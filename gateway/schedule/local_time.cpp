// (being written)
namespace orvaned {}
