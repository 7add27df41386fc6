// Widget tests run without a display: Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    Q_INIT_RESOURCE(resource);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
