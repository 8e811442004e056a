// Placeholder so the layer library exists before its first source lands.
namespace VeskCloud::protocol_detail {
int protocol_unit_anchor = 0;
}
