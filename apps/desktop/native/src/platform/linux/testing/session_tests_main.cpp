// The desktop session tests end as the program does. A program run inside the test's process leaves
// its backends and detached workers running until the process ends (as in the real program), and a
// worker that lets go of the history last closes it on its own thread; the exit handlers and static
// destructors of an ordinary return (SQLCipher's and OpenSSL's state, the web engine's) would tear
// down what that worker still uses, which crashed the process now and then after its test had
// passed. So the process ends without them, its streams flushed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int code = RUN_ALL_TESTS();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}
