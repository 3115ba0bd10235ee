#pragma once
// Picks Qt Quick's render loop once the application exists, before its
// first window. On a software OpenGL (Mesa's llvmpipe) the threaded loop's
// render thread keeps a second copy of the scene's working memory for no
// gain, as the drawing takes the same CPU either way: the app draws on its
// own thread there. The user's own QSG_RENDER_LOOP wins.

namespace render_loop {

void choose();

// Whether `renderer` (OpenGL's GL_RENDERER) names a software rasteriser.
bool isSoftwareRenderer(const char* renderer);

}  // namespace render_loop
