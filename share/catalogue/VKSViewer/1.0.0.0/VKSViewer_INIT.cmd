echo "VKSViewer 1.0.0.0: preparing the installation"
exit 0
