#pragma once
// Picks how Qt Quick draws, before the application exists. On a software
// OpenGL (Mesa's llvmpipe, e.g. under Xvfb) Qt Quick draws with its own
// software renderer instead: the same pictures for the same CPU, without
// the ~60 MiB that Mesa's compiler and contexts hold for as long as the app
// runs. Nothing may then make an OpenGL context at start (Qt WebEngine's
// shared one included); video is drawn by VideoImage, as the software
// renderer cannot draw VideoOutput. The user's own QT_QUICK_BACKEND or
// QSG_RHI_BACKEND wins; if that is OpenGL on a software rasteriser, the app
// draws on its GUI thread (the basic render loop), as a render thread
// would only keep a second copy of the scene's working memory.

namespace render_loop {

// Call before the QApplication exists. True when Qt Quick will draw in
// software.
bool choose();

// Whether `renderer` (OpenGL's GL_RENDERER) names a software rasteriser.
bool isSoftwareRenderer(const char* renderer);

}  // namespace render_loop
