echo "VKSViewer 1.2.0.3: preparing the installation"
exit 0
