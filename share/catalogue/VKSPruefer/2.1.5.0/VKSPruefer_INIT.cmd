echo "VKSPruefer 2.1.5.0: preparing the installation"
exit 0
