// Placeholder so the layer library exists before its first source lands.
namespace VeskCloud::platform_detail {
int platform_unit_anchor = 0;
}
