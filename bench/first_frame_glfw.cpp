// The floor of start-up: a bare GLFW program that opens a window of the
// host's size, draws one frame and says so on standard output ("frame"), then
// ends. scripts/first_frame times it beside lumora's first frame.
#include <GLFW/glfw3.h>

#include <cstdio>

namespace {

constexpr int kWidth = 512;
constexpr int kHeight = 768;
constexpr unsigned kColorBufferBit = 0x00004000;  // GL_COLOR_BUFFER_BIT

using ClearColorFn = void (*)(float, float, float, float);
using ClearFn = void (*)(unsigned);
using FinishFn = void (*)();

}  // namespace

int main() {
  if (glfwInit() != GLFW_TRUE) return 1;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  GLFWwindow* window = glfwCreateWindow(kWidth, kHeight, "first frame", nullptr, nullptr);
  if (window == nullptr) return 1;
  glfwMakeContextCurrent(window);
  auto clear_color = reinterpret_cast<ClearColorFn>(glfwGetProcAddress("glClearColor"));
  auto clear = reinterpret_cast<ClearFn>(glfwGetProcAddress("glClear"));
  auto finish = reinterpret_cast<FinishFn>(glfwGetProcAddress("glFinish"));
  if (clear_color == nullptr || clear == nullptr || finish == nullptr) return 1;
  clear_color(1.0f, 1.0f, 1.0f, 1.0f);
  clear(kColorBufferBit);
  glfwSwapBuffers(window);
  finish();
  std::puts("frame");
  std::fflush(stdout);
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}
