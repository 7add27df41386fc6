echo "VKSPruefer 2.0.0.0: preparing the installation"
exit 0
