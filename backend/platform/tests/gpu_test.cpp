/*
 * Checks the render-node probe on a temporary folder filled step by step; ordinary files stand in
 * for device nodes, so the machine needs no GPU.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/platform.h"
#include "temp_dir.h"

TEST(GpuRenderNode, FoundOnlyAsARenderNode) {
  testing_support::TempDir dir;
  auto dri = dir.path() / "dri";
  EXPECT_FALSE(platform::has_gpu_render_node(dri)) << "no folder";
  std::filesystem::create_directories(dri);
  std::ofstream(dri / "card0").put('x');
  EXPECT_FALSE(platform::has_gpu_render_node(dri)) << "a display card alone is not a render node";
  std::ofstream(dri / "renderD128").put('x');
  EXPECT_TRUE(platform::has_gpu_render_node(dri));
}
