// The editor's entry point.
#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    app.setApplicationName("Tarvo MPEG2 Editor");
    return 0;
}
