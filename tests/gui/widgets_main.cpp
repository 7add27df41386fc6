// Widget tests run without a display: Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

// Leak checking (address sanitizer builds): the offscreen platform plugin keeps its screen
// objects until the process ends. Children get the same rule from qt-offscreen.supp.
extern "C" const char* __lsan_default_suppressions() { return "leak:libqoffscreen.so\n"; }

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    Q_INIT_RESOURCE(resource);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
