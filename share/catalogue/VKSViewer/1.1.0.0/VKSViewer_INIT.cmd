echo "VKSViewer 1.1.0.0: preparing the installation"
exit 0
