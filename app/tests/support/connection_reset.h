#pragma once
// Undoes what a test of the connection controller leaves behind: every
// controller (the next test gets a fresh HomeController and backend), the
// screen stack, the tunnel programs and the store. False when a program did
// not end within `waitMs`.

bool resetConnectionTest(int waitMs);
